// SPDX-License-Identifier: MIT
// The server's reading of a retransmit request: which chunks it asks for.
// Pure, so the tests and the fuzz target reach it without a socket.
#pragma once

#include <cstddef>
#include <cstring>

#include "protocol.h"

// One entry per chunk number, 0 to CHUNK_COUNT; entry 0 names no chunk.
inline constexpr int REQUEST_TABLE_SIZE = CHUNK_COUNT + 1;

// Fills table from a retransmit request of length bytes. Entries the datagram
// does not carry count as not received, so a request cut short asks for every
// chunk past its end; nothing is taken from bytes beyond length, which may be
// left over from an earlier datagram. The request has no byte for the last
// chunk, so that entry is always not received: the last chunk goes out with
// every retransmit answer and a client can never be left without it.
inline void copy_request_table(const unsigned char* datagram, std::size_t length, unsigned char* table)
{
    std::memset(table, ENTRY_MISSING, REQUEST_TABLE_SIZE);
    if (length <= static_cast<std::size_t>(REQUEST_TABLE_OFFSET))
        return;
    std::size_t carried = length - REQUEST_TABLE_OFFSET;
    if (carried > static_cast<std::size_t>(REQUEST_TABLE_ENTRIES))
        carried = REQUEST_TABLE_ENTRIES;
    std::memcpy(table, datagram + REQUEST_TABLE_OFFSET, carried);
}

// Whether chunk k is to be resent: its entry is anything but "received".
inline bool chunk_requested(const unsigned char* table, int k) { return table[k] != ENTRY_RECEIVED; }

// Lists, in ascending order, the chunks a request table asks for; the last
// chunk is always among them. chunks needs room for CHUNK_COUNT numbers.
// Returns how many were listed.
inline int list_requested_chunks(const unsigned char* table, int* chunks)
{
    int count = 0;
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k)
        if (chunk_requested(table, k))
            chunks[count++] = k;
    return count;
}

// How many chunks a request table asks for (list_requested_chunks would
// list them); at least 1, the last chunk.
inline int count_requested_chunks(const unsigned char* table)
{
    int count = 0;
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k)
        count += chunk_requested(table, k) ? 1 : 0;
    return count;
}
