// SPDX-License-Identifier: MIT
// The paced server's requests that found every answer slot sending to
// someone else: held until a slot is free, in a fixed ring. The loop reads
// requests also while the table is full, so that a newer request from a
// requester takes over its answer at once (its slot is its own); requests
// from others wait here instead of in the socket's queue, behind which that
// newer request would otherwise wait too.
//
// Held requests are served by their /24's share of the slots, as a fair
// queue serves flows: a freed slot goes to the held request whose /24
// holds the fewest slots (the oldest among equals), and a full ring makes
// room for a request from a /24 holding fewer slots than another's held
// request (the newest of the /24 holding most gives way). So a flood from
// some prefixes keeps the slots busy, but a client elsewhere waits for one
// slot to free, not for the flood's queue. Each choice looks over the
// ring: it runs only while every slot is sending.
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

// The slots answers to address's /24 hold now (its bucket's count).
inline int prefix_load(const answer_table& answers, std::uint32_t address)
{
    return answers.prefix_sending[prefix_count_bucket(answers, address)];
}

// Holds a request from `from` (table: a retransmit request's, as
// request_table.h fills it, or null for an initial one). A newer request
// from a requester already held takes the place of its older one, keeping
// its turn. With the ring full, it takes the place of the newest held
// request of the /24 that holds the most slots, if that is more than its
// own /24 holds; false when it was dropped instead.
inline bool hold_request(held_requests& h, const answer_table& answers, const requester_key& from,
                         const unsigned char* table)
{
    int at = -1;
    for (int n = 0; n < h.count && at < 0; ++n) {
        const int i = (h.first + n) % HELD_REQUESTS;
        if (same_requester(h.ring[i].from, from))
            at = i;
    }
    if (at < 0 && h.count < HELD_REQUESTS) {
        at = (h.first + h.count) % HELD_REQUESTS;
        ++h.count;
    } else if (at < 0) {
        int most = prefix_load(answers, from.address);
        for (int n = 0; n < h.count; ++n) {
            const int i = (h.first + n) % HELD_REQUESTS;
            const int load = prefix_load(answers, h.ring[i].from.address);
            if (load > most || (load == most && at >= 0)) {
                most = load;
                at = i;
            }
        }
        if (at < 0)
            return false;
    }
    held_request& r = h.ring[at];
    r.from = from;
    r.initial = table == nullptr;
    for (std::uint64_t& word : r.missing)
        word = 0;
    if (table != nullptr)
        for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k)
            if (chunk_requested(table, k))
                add_to_set(r.missing, k);
    return true;
}

// Takes into *out the held request whose /24 holds the fewest slots, the
// oldest among equals, among those whose host and /24 are within their slot
// quotas (the others wait on, until an answer of theirs ends); false when
// none such is held. The others keep their order.
inline bool take_held_request(held_requests& h, const answer_table& answers, held_request* out)
{
    int best = -1;
    int fewest = 0;
    for (int n = 0; n < h.count && (best < 0 || fewest > 0); ++n) {
        const int i = (h.first + n) % HELD_REQUESTS;
        if (!within_slot_quota(answers, h.ring[i].from.address))
            continue;
        const int load = prefix_load(answers, h.ring[i].from.address);
        if (best < 0 || load < fewest) {
            fewest = load;
            best = i;
        }
    }
    if (best < 0)
        return false;
    *out = h.ring[best];
    // The older ones move up one place into its room.
    for (int i = best; i != h.first; i = (i + HELD_REQUESTS - 1) % HELD_REQUESTS)
        h.ring[i] = h.ring[(i + HELD_REQUESTS - 1) % HELD_REQUESTS];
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
