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
// host's floor: at first the start rate over HOST_INHERIT_FLOOR_DIVISOR. One
// requester alone never lowers the floor, whatever it sends: receipt tables
// forged from one other port of a client's host can slow that client's next
// transfer by one round at most, never to a crawl.
inline constexpr long HOST_INHERIT_FLOOR_DIVISOR = 16;

// A lowering is confirmed when a second requester of the host, on a port of
// its own, also teaches a rate under the floor: the floor then falls to the
// higher of the two rates, but by this factor at most, and never below the
// start rate over HOST_FLOOR_MIN_DIVISOR. So a client behind a slow path
// (whose transfers each come from a new port) is answered at its own rate
// from its third transfer on where the path is within a factor of 4 of the
// floor (every further factor of 4 costs one transfer more), while four
// datagrams forged from two other ports lower what its next transfer
// inherits by a factor of 4 at most, and any number from any number of
// ports no lower than the minimum.
inline constexpr long HOST_FLOOR_STEP = 4;
inline constexpr long HOST_FLOOR_MIN_DIVISOR = 256;

inline long default_floor_kbit(long start_kbit) { return start_kbit / HOST_INHERIT_FLOOR_DIVISOR; }

// The host's floor now: its confirmed one, or the default.
inline long floor_kbit(const host_floor& f, long start_kbit)
{
    return f.floor_kbit > 0 ? f.floor_kbit : default_floor_kbit(start_kbit);
}

// The floor after the requester on `port` taught rate_kbit. A rate at or
// above the floor raises it to that rate (up to the default floor) and
// drops a pending lowering: evidence of a faster path outweighs one
// requester's word of a slower one, and a raised floor costs a next
// transfer one round at most. A rate under the floor is that requester's
// alone until a requester on another port agrees; the later of the two is
// then pending in turn, so each further requester that agrees lowers the
// floor by one more step.
inline host_floor floor_after_teaching(const host_floor& f, std::uint16_t port, long rate_kbit, long start_kbit)
{
    const long floor = floor_kbit(f, start_kbit);
    const long deflt = default_floor_kbit(start_kbit);
    if (rate_kbit >= floor)
        return host_floor{rate_kbit >= deflt ? 0 : rate_kbit, 0, 0};
    host_floor next{f.floor_kbit, rate_kbit, port};
    if (f.lowered_kbit > 0 && f.lowered_port != port) {
        const long agreed = rate_kbit > f.lowered_kbit ? rate_kbit : f.lowered_kbit;
        const long step = floor / HOST_FLOOR_STEP;
        const long lowest = start_kbit / HOST_FLOOR_MIN_DIVISOR;
        long lowered = agreed > step ? agreed : step;
        if (lowered < lowest)
            lowered = lowest;
        next.floor_kbit = lowered < floor ? lowered : f.floor_kbit;
    }
    return next;
}

// The rate a requester without evidence of its own starts from: the host's
// remembered rate, held to the host's floor; 0 when none is remembered.
inline long inherited_rate_kbit(long remembered_kbit, const host_floor& f, long start_kbit)
{
    if (remembered_kbit <= 0)
        return 0;
    const long floor = floor_kbit(f, start_kbit);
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
// table learns from it: only evidence (teaches_rate) sets the host's rate
// and its floor, so a run of initial requests from one host, each answered
// 10 % above the host's rate, never raises that rate itself, and a flood of
// new sources writes nothing. received: room for CHUNK_COUNT entries.
inline long decide_answer_rate(const answer_table& answers, int i, host_rate_table& hosts, const requester_key& from,
                               const unsigned char* table, long start_kbit, long long now_ns, unsigned char* received)
{
    const answer& previous = answers.slots[i];
    const host_floor floor = remembered_floor(hosts, from.address, now_ns);
    const long inherited = inherited_rate_kbit(remembered_rate_kbit(hosts, from.address, now_ns), floor, start_kbit);
    const long rate = next_learned_rate_kbit(previous, from, table, inherited, start_kbit, received);
    if (teaches_rate(previous, from, table)) {
        const host_floor next = floor_after_teaching(floor, from.port, rate, start_kbit);
        (void)remember_rate(hosts, from.address, rate, now_ns, &next);  // a full set keeps its live rates
    }
    return rate;
}
