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

// A host's remembered rate was taught by one of its requesters (an address
// and a port), whose own answers then go at it. The host's other requesters
// (its next transfers, on ports of their own) inherit it only down to the
// start rate over this: one forged receipt table, sent from another port of
// a client's host, can then slow that client's next transfer by one round
// at most, never to a crawl.
inline constexpr long HOST_INHERIT_FLOOR_DIVISOR = 16;

// The rate a requester without evidence of its own starts from: the host's
// remembered rate, held to the floor; 0 when none is remembered.
inline long inherited_rate_kbit(long remembered_kbit, long start_kbit)
{
    if (remembered_kbit <= 0)
        return 0;
    const long floor = start_kbit / HOST_INHERIT_FLOOR_DIVISOR;
    return remembered_kbit > floor ? remembered_kbit : floor;
}

// Whether a request is evidence about the answer in `previous`: a
// retransmit request from the very requester (address and port) that
// answer went to, after it was sent whole at a rate it showed. Nothing else
// teaches: an initial request says nothing of how the last answer fared.
inline bool teaches_rate(const answer& previous, const requester_key& from, const unsigned char* table)
{
    return table != nullptr && previous.state == answer_state::finished && same_requester(previous.to, from) &&
           achieved_kbit(previous) > 0;
}

// The rate of the answer about to start in slot i of answers for a request
// from `from` (table: the retransmit request's, or null), and what the host
// table learns from it: only evidence (teaches_rate) sets the host's rate,
// so a run of initial requests from one host, each answered 10 % above the
// host's rate, never raises that rate itself, and a flood of new sources
// writes nothing. received: room for CHUNK_COUNT entries.
inline long decide_answer_rate(const answer_table& answers, int i, host_rate_table& hosts, const requester_key& from,
                               const unsigned char* table, long start_kbit, long long now_ns, unsigned char* received)
{
    const answer& previous = answers.slots[i];
    const long inherited = inherited_rate_kbit(remembered_rate_kbit(hosts, from.address, now_ns), start_kbit);
    const long rate = next_learned_rate_kbit(previous, from, table, inherited, start_kbit, received);
    if (teaches_rate(previous, from, table))
        (void)remember_rate(hosts, from.address, rate, now_ns);  // a full set keeps its live rates
    return rate;
}
