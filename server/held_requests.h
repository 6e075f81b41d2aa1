// SPDX-License-Identifier: MIT
// The paced server's requests that found every answer slot sending to
// someone else: held in arrival order until a slot is free, in a fixed
// ring. The loop reads requests also while the table is full, so that a
// newer request from a requester takes over its answer at once (its slot
// is its own); requests from others wait here instead of in the socket's
// queue, behind which that newer request would otherwise wait too.
// Pure, so the tests reach it without a socket.
#pragma once

#include <cstdint>

#include "answer_schedule.h"
#include "request_table.h"

// Requests held at most; a request that finds the ring full is dropped
// like a lost one (its client asks again after its quiet period).
inline constexpr int HELD_REQUESTS = 1024;

struct held_request {
    requester_key from;
    bool initial = false;
    // A retransmit request's chunks not marked received, one bit each (chunk
    // k is bit k - 1), as answer_schedule.h keeps an answer's.
    std::uint64_t missing[CHUNK_SET_WORDS] = {};
};

struct held_requests {
    held_request ring[HELD_REQUESTS];
    int first = 0;  // the oldest
    int count = 0;
};

// Holds a request from `from` (table: a retransmit request's, as
// request_table.h fills it, or null for an initial one). A newer request
// from a requester already held takes the place of its older one, keeping
// its turn. False when the ring is full and the request was dropped. The
// look for an older one goes over the ring: it runs only while every slot
// is sending.
inline bool hold_request(held_requests& h, const requester_key& from, const unsigned char* table)
{
    int at = -1;
    for (int n = 0; n < h.count && at < 0; ++n) {
        const int i = (h.first + n) % HELD_REQUESTS;
        if (same_requester(h.ring[i].from, from))
            at = i;
    }
    if (at < 0) {
        if (h.count == HELD_REQUESTS)
            return false;
        at = (h.first + h.count) % HELD_REQUESTS;
        ++h.count;
    }
    held_request& r = h.ring[at];
    r.from = from;
    r.initial = table == nullptr;
    for (std::uint64_t& word : r.missing)
        word = 0;
    if (table != nullptr)
        for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k)
            if (chunk_requested(table, k))
                r.missing[(k - 1) / 64] |= std::uint64_t{1} << ((k - 1) % 64);
    return true;
}

// Takes the oldest held request into *out; false when none is held.
inline bool take_held_request(held_requests& h, held_request* out)
{
    if (h.count == 0)
        return false;
    *out = h.ring[h.first];
    h.first = (h.first + 1) % HELD_REQUESTS;
    --h.count;
    return true;
}

// The request table (REQUEST_TABLE_SIZE entries) of a held retransmit
// request, as the request gave it: every chunk it asked for missing, the
// others received.
inline void held_request_table(const held_request& r, unsigned char* table)
{
    table[0] = ENTRY_MISSING;
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k)
        table[k] = chunk_in_set(r.missing, k) ? ENTRY_MISSING : ENTRY_RECEIVED;
}
