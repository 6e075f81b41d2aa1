// SPDX-License-Identifier: MIT
// Fuzz target: which chunks the server sends for an arbitrary datagram.
//
// The input is one datagram as the server's receive delivers it (cut to
// DATAGRAM_MAX bytes, as a receive into the server's buffer cuts it). The
// answer is worked out with the server's own decisions: classify_request,
// then chunks 1 to 1024 for an initial send request, or copy_request_table
// and list_requested_chunks (which the selective answer sends from) for a
// retransmit request, and nothing for any other datagram.
//
// The answer is computed twice, from an exact-size copy of the datagram (so
// AddressSanitizer sees a read past its end) and from a receive buffer whose
// bytes after the datagram are all 1 (a reading of them would drop chunks),
// and both must equal the answer worked out from the datagram's bytes alone:
// an initial send request yields 1 to 1024 in order; a retransmit request
// every chunk except those whose entry the datagram carries as 1, chunk 1024
// always included, in ascending order; anything else yields nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "protocol.h"
#include "request_table.h"

namespace {

// The chunks of one answer, in the order they would be sent.
struct chunk_list {
    int count;
    int chunks[CHUNK_COUNT];
};

// The server's answer to a datagram of length bytes.
void server_answer(const unsigned char* datagram, std::size_t length, chunk_list& list)
{
    list.count = 0;
    switch (classify_request(datagram, length)) {
    case request_kind::initial_send:
        for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k)
            list.chunks[list.count++] = k;
        break;
    case request_kind::retransmit: {
        // Exactly the sizes the server gives them, on the heap: a write past
        // either is seen.
        unsigned char* table = new unsigned char[REQUEST_TABLE_SIZE];
        int* chunks = new int[CHUNK_COUNT];
        copy_request_table(datagram, length, table);
        list.count = list_requested_chunks(table, chunks);
        require(list.count >= 0 && list.count <= CHUNK_COUNT, "an answer names at most 1024 chunks");
        std::memcpy(list.chunks, chunks, static_cast<std::size_t>(list.count) * sizeof(chunks[0]));
        delete[] chunks;
        delete[] table;
        break;
    }
    case request_kind::other:
        break;
    }
}

// What a datagram is, from its first three bytes.
request_kind expected_kind(const unsigned char* datagram, std::size_t length)
{
    if (length >= 3 && std::memcmp(datagram, "INI", 3) == 0)
        return request_kind::initial_send;
    if (length >= 3 && std::memcmp(datagram, "REQ", 3) == 0)
        return request_kind::retransmit;
    return request_kind::other;
}

// The answer worked out from the datagram's bytes alone.
void expected_answer(const unsigned char* datagram, std::size_t length, chunk_list& list)
{
    list.count = 0;
    request_kind kind = expected_kind(datagram, length);
    if (kind == request_kind::initial_send) {
        for (int k = 1; k <= CHUNK_COUNT; ++k)
            list.chunks[list.count++] = k;
    } else if (kind == request_kind::retransmit) {
        // Entry k sits at byte 4 + k; chunk 1024 would need byte 1028, which
        // no datagram the server receives has.
        for (int k = 1; k <= CHUNK_COUNT; ++k) {
            std::size_t at = 4 + static_cast<std::size_t>(k);
            if (!(at < length && datagram[at] == 1))
                list.chunks[list.count++] = k;
        }
    }
}

// Checks the shape every answer has, whatever the request.
void check_shape(const chunk_list& list)
{
    for (int i = 0; i < list.count; ++i) {
        require(list.chunks[i] >= 1 && list.chunks[i] <= CHUNK_COUNT, "an answer names only chunks 1 to 1024");
        require(i == 0 || list.chunks[i] > list.chunks[i - 1], "an answer names each chunk once, in ascending order");
    }
}

bool same_answer(const chunk_list& a, const chunk_list& b)
{
    return a.count == b.count
           && std::memcmp(a.chunks, b.chunks, static_cast<std::size_t>(a.count) * sizeof(a.chunks[0])) == 0;
}

chunk_list from_exact;
chunk_list from_buffer;
chunk_list expected;
// Like the server's receive buffer, with its spare byte.
unsigned char receive_buffer[DATAGRAM_MAX + 1];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::size_t length = size < static_cast<std::size_t>(DATAGRAM_MAX) ? size : DATAGRAM_MAX;

    unsigned char* exact = new unsigned char[length];
    std::memcpy(exact, data, length);
    server_answer(exact, length, from_exact);
    delete[] exact;

    std::memset(receive_buffer, ENTRY_RECEIVED, sizeof(receive_buffer));
    std::memcpy(receive_buffer, data, length);
    server_answer(receive_buffer, length, from_buffer);

    expected_answer(data, length, expected);
    check_shape(from_exact);
    check_shape(from_buffer);

    request_kind kind = expected_kind(data, length);
    require(classify_request(data, length) == kind, "a datagram is classified by its first three bytes");
    if (kind == request_kind::initial_send)
        require(from_exact.count == CHUNK_COUNT, "an initial send request yields all 1024 chunks");
    if (kind == request_kind::retransmit)
        require(from_exact.count > 0 && from_exact.chunks[from_exact.count - 1] == CHUNK_COUNT,
                "a retransmit answer always includes chunk 1024");
    if (kind == request_kind::other)
        require(from_exact.count == 0, "a datagram that is no request yields nothing");

    require(same_answer(from_exact, expected), "the answer is what the datagram's bytes ask for");
    require(same_answer(from_buffer, from_exact), "bytes beyond the datagram's length never change the answer");
    return 0;
}
