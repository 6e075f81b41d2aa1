// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol.h"

namespace {

const unsigned char* as_bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

TEST(ChunkHeader, FourZeroPaddedDigits)
{
    struct {
        int number;
        const char* digits;
    } cases[] = {{1, "0001"}, {7, "0007"}, {999, "0999"}, {1000, "1000"}, {1024, "1024"}};
    for (const auto& c : cases) {
        // Bytes past the header must stay untouched: no terminator is written.
        unsigned char out[6] = {'x', 'x', 'x', 'x', 'y', 'y'};
        format_chunk_header(c.number, out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), std::string(c.digits) + "yy") << c.number;
        EXPECT_EQ(parse_chunk_number(out), c.number) << "round trip of " << c.number;
    }
}

TEST(ChunkHeader, ParsesLikeTextToIntegerWithinFourBytes)
{
    struct {
        const char* header;  // four bytes exactly
        int number;
    } cases[] = {
        {"0001", 1}, {"1024", 1024}, {"0000", 0}, {"9999", 9999},
        {"12ab", 12},   // reading stops at the first non-digit
        {"abcd", 0},    // no digit at all
        {"7\0\0\0", 7}, // stops at a zero byte
        {"-001", -1},   // a sign is read as the conversion reads it
        {"+012", 12},
        {" 042", 42},   // leading blanks are skipped
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_chunk_number(as_bytes(c.header)), c.number) << c.header;
}

TEST(ChunkHeader, NeverReadsPastTheFourthByte)
{
    // Digits continue past the header; only the first four count. Run under
    // AddressSanitizer, a 4-byte heap block also proves no fifth byte is read.
    EXPECT_EQ(parse_chunk_number(as_bytes("102499")), 1024);
    unsigned char* exact = new unsigned char[HEADER_SIZE];
    std::memcpy(exact, "0512", HEADER_SIZE);
    EXPECT_EQ(parse_chunk_number(exact), 512);
    delete[] exact;
}

TEST(ChunkNumbering, OffsetsAndRange)
{
    EXPECT_EQ(chunk_offset(1), 0);
    EXPECT_EQ(chunk_offset(2), 1024);
    EXPECT_EQ(chunk_offset(1024), IMAGE_SIZE - CHUNK_SIZE);
    EXPECT_FALSE(is_chunk_number(0));
    EXPECT_TRUE(is_chunk_number(1));
    EXPECT_TRUE(is_chunk_number(1024));
    EXPECT_FALSE(is_chunk_number(1025));
    EXPECT_FALSE(is_chunk_number(-1));
}

TEST(ClassifyRequest, FirstThreeBytesDecide)
{
    struct {
        const char* bytes;
        std::size_t length;
        request_kind kind;
    } cases[] = {
        {"INI", 3, request_kind::initial_send},
        {"INIxyz", 6, request_kind::initial_send},
        {"REQ", 3, request_kind::retransmit},
        {"REQ\0\1\1", 6, request_kind::retransmit},
        {"IN", 2, request_kind::other},
        {"I", 1, request_kind::other},
        {"", 0, request_kind::other},
        {"INI", 2, request_kind::other},  // only what was received counts
        {"ini", 3, request_kind::other},
        {"RE Q", 4, request_kind::other},
        {"\xff\x00\x13", 3, request_kind::other},
        {"0001", 4, request_kind::other},  // a chunk datagram is no request
        // One byte off a tag, at each of its three places.
        {"INJ", 3, request_kind::other},
        {"IN\0", 3, request_kind::other},
        {"IMI", 3, request_kind::other},
        {"JNI", 3, request_kind::other},
        {"REP", 3, request_kind::other},
        {"RE\0", 3, request_kind::other},
        {"RFQ", 3, request_kind::other},
        {"SEQ", 3, request_kind::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_request(as_bytes(c.bytes), c.length), c.kind)
            << "\"" << std::string(c.bytes, c.length) << "\"";
}

}  // namespace
