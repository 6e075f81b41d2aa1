// SPDX-License-Identifier: MIT
// Wire format shared by the server and the client: the sizes, the three
// datagram kinds and the small pure functions that build, parse and classify
// them. Nothing here keeps state or does input or output, so both programs and
// the tests can use it on plain byte arrays.
#pragma once

#include <cstddef>
#include <cstring>

inline constexpr int SERVER_PORT = 60019;
inline constexpr int CHUNK_SIZE = 1024;
inline constexpr int CHUNK_COUNT = 1024;
inline constexpr int HEADER_SIZE = 4;
inline constexpr int DATAGRAM_MAX = HEADER_SIZE + CHUNK_SIZE;
inline constexpr int IMAGE_SIZE = CHUNK_COUNT * CHUNK_SIZE;

static_assert(DATAGRAM_MAX == 1028, "a chunk datagram is a 4-byte header and 1024 bytes");
static_assert(IMAGE_SIZE == 1048576, "one transfer is exactly 1 MiB");

// Chunks are numbered 1 to CHUNK_COUNT; 0 names no chunk.
inline constexpr int FIRST_CHUNK = 1;
inline constexpr int LAST_CHUNK = CHUNK_COUNT;

// Requests open with a three-letter tag. An initial send request is the tag
// alone; a retransmit request puts a zero byte after it and then the client's
// receipt table, entry k at REQUEST_TABLE_OFFSET + k.
inline constexpr char INITIAL_TAG[] = "INI";
inline constexpr char RETRANSMIT_TAG[] = "REQ";
inline constexpr int TAG_SIZE = 3;
inline constexpr int INITIAL_REQUEST_SIZE = TAG_SIZE;
inline constexpr int REQUEST_TABLE_OFFSET = HEADER_SIZE;
inline constexpr int REQUEST_TABLE_ENTRIES = DATAGRAM_MAX - REQUEST_TABLE_OFFSET;
inline constexpr int RETRANSMIT_REQUEST_SIZE = DATAGRAM_MAX;

static_assert(sizeof(INITIAL_TAG) - 1 == TAG_SIZE && sizeof(RETRANSMIT_TAG) - 1 == TAG_SIZE,
              "both tags are three bytes on the wire, without a terminator");
// The table holds entries 0 to 1023 only: chunk 1024 has no byte of its own.
// The server therefore resends chunk 1024 with every retransmit request.
static_assert(REQUEST_TABLE_ENTRIES == CHUNK_COUNT, "entries 0 to 1023 fill the request");

// A table entry of this value marks a chunk received; any other value, not.
inline constexpr unsigned char ENTRY_RECEIVED = 1;
inline constexpr unsigned char ENTRY_MISSING = 0;

enum class request_kind { initial_send, retransmit, other };

inline bool is_chunk_number(int k) { return k >= FIRST_CHUNK && k <= LAST_CHUNK; }

// Byte offset of chunk k's payload in the served file and in the client's image.
inline long chunk_offset(int k) { return static_cast<long>(k - 1) * CHUNK_SIZE; }

// Writes chunk number k as the four zero-padded decimal digits of "%04d" into
// out[0..3], without a terminator. k must lie in 1..CHUNK_COUNT.
inline void format_chunk_header(int k, unsigned char* out)
{
    for (int i = HEADER_SIZE - 1; i >= 0; --i) {
        out[i] = static_cast<unsigned char>('0' + k % 10);
        k /= 10;
    }
}

// Reads the four header bytes as the standard text-to-integer conversion reads
// a string: leading blanks, an optional sign, then decimal digits up to the
// first byte that is not one. It never looks past the fourth byte, since
// received datagrams carry no terminator. Returns 0 where no digit is found.
inline int parse_chunk_number(const unsigned char* datagram)
{
    int i = 0;
    while (i < HEADER_SIZE && (datagram[i] == ' ' || (datagram[i] >= '\t' && datagram[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < HEADER_SIZE && (datagram[i] == '+' || datagram[i] == '-')) {
        negative = datagram[i] == '-';
        ++i;
    }
    int value = 0;
    for (; i < HEADER_SIZE && datagram[i] >= '0' && datagram[i] <= '9'; ++i)
        value = value * 10 + (datagram[i] - '0');
    return negative ? -value : value;
}

// Only the first three bytes decide; a datagram shorter than that is other.
inline request_kind classify_request(const unsigned char* datagram, std::size_t length)
{
    if (length < static_cast<std::size_t>(TAG_SIZE))
        return request_kind::other;
    if (std::memcmp(datagram, INITIAL_TAG, TAG_SIZE) == 0)
        return request_kind::initial_send;
    if (std::memcmp(datagram, RETRANSMIT_TAG, TAG_SIZE) == 0)
        return request_kind::retransmit;
    return request_kind::other;
}
