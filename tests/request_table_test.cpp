// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "request_table.h"

namespace {

// A retransmit request whose entries for chunks 1..1023 all hold value.
std::vector<unsigned char> request_with_entries(unsigned char value)
{
    std::vector<unsigned char> request(RETRANSMIT_REQUEST_SIZE, value);
    std::memcpy(request.data(), "REQ", 3);
    request[3] = 0;
    request[REQUEST_TABLE_OFFSET] = 0;  // entry 0
    return request;
}

// The chunks the server's selective answer sends for a datagram of length
// bytes, read the way the server reads them.
std::vector<int> requested_chunks(const std::vector<unsigned char>& datagram, std::size_t length)
{
    unsigned char table[REQUEST_TABLE_SIZE];
    copy_request_table(datagram.data(), length, table);
    int chunks[CHUNK_COUNT];
    const int count = list_requested_chunks(table, chunks);
    return std::vector<int>(chunks, chunks + count);
}

TEST(RequestTable, AllReceivedStillAsksForTheLastChunk)
{
    auto request = request_with_entries(ENTRY_RECEIVED);
    EXPECT_EQ(requested_chunks(request, request.size()), std::vector<int>{1024});
}

TEST(RequestTable, AnyValueButOneMeansMissing)
{
    auto request = request_with_entries(ENTRY_RECEIVED);
    request[REQUEST_TABLE_OFFSET + 7] = 0;
    request[REQUEST_TABLE_OFFSET + 500] = 2;
    request[REQUEST_TABLE_OFFSET + 1023] = 255;
    EXPECT_EQ(requested_chunks(request, request.size()), (std::vector<int>{7, 500, 1023, 1024}));
}

TEST(RequestTable, AllClearAsksForEverything)
{
    auto request = request_with_entries(ENTRY_MISSING);
    EXPECT_EQ(requested_chunks(request, request.size()).size(), static_cast<std::size_t>(CHUNK_COUNT));
}

TEST(RequestTable, ShortRequestAsksForEverythingItDoesNotCarry)
{
    // The buffer behind the datagram holds 1s everywhere, as it would after a
    // full request that marked everything received: none of them may count.
    auto buffer = request_with_entries(ENTRY_RECEIVED);
    struct {
        std::size_t length;
        std::size_t expected_count;
        int first_requested;
    } cases[] = {
        {3, 1024, 1},     // "REQ" alone
        {4, 1024, 1},     // tag and zero byte, no entries
        {5, 1024, 1},     // entry 0 only
        {6, 1023, 2},     // entries 0 and 1: chunk 1 received
        {104, 925, 100},  // entries 0..99
        {1027, 2, 1023},  // entries 0..1022
    };
    for (const auto& c : cases) {
        auto chunks = requested_chunks(buffer, c.length);
        ASSERT_EQ(chunks.size(), c.expected_count) << "length " << c.length;
        EXPECT_EQ(chunks.front(), c.first_requested) << "length " << c.length;
        EXPECT_EQ(chunks.back(), LAST_CHUNK) << "length " << c.length;
    }
}

TEST(RequestTable, LongerDatagramCarriesNoMoreEntries)
{
    // The server never receives more than DATAGRAM_MAX bytes, but the table
    // copy must hold even when told of a longer one.
    std::vector<unsigned char> request = request_with_entries(ENTRY_RECEIVED);
    request.resize(RETRANSMIT_REQUEST_SIZE + 100, ENTRY_MISSING);
    EXPECT_EQ(requested_chunks(request, request.size()), std::vector<int>{1024});
}

}  // namespace
