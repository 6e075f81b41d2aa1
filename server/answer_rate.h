// SPDX-License-Identifier: MIT
// With the rate learned (SEND_RATE_KBIT=auto): the rate of the next answer to
// a requester, from the answer the server last sent it and the rate it
// remembers for the requester's host. Pure, like the estimator it calls.
#pragma once

#include "answer_schedule.h"
#include "host_rates.h"
#include "rate_estimate.h"

// previous: the slot the request goes to (a record of the last answer to this
// requester, an answer still in flight, or another requester's old record).
// table: the retransmit request's table, or null for an initial request.
// received: room for CHUNK_COUNT entries.
//
// A retransmit request after a finished answer to the same requester is the
// one signal: its table, read as that answer's received map, goes to the
// split test together with the rate the answer achieved. Without it (an
// answer still in flight, one sent in a single burst, a record gone) a
// retransmit answer keeps the host's rate; an initial answer goes at the
// start rate, or probes at most a little above the host's rate.
inline long next_learned_rate_kbit(const answer& previous, const requester_key& from, const unsigned char* table,
                                   long remembered_kbit, long start_kbit, unsigned char* received)
{
    if (table != nullptr && previous.state == answer_state::finished && same_requester(previous.to, from) &&
        achieved_kbit(previous) > 0) {
        const int count = received_map(previous, table, received);
        return learned_rate_kbit(received, count, achieved_kbit(previous), previous.rate_kbit);
    }
    if (table != nullptr && remembered_kbit > 0)
        return remembered_kbit;
    return first_answer_rate_kbit(remembered_kbit, start_kbit);
}
