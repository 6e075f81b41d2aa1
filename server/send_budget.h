// SPDX-License-Identifier: MIT
// What the server may send toward one destination: a budget of wire bytes
// per destination address and per destination /24, so that requests with a
// forged source cannot turn the server's answers against a third party.
//
// A request names no one but its source, which UDP does not check: one
// 3-byte "INI" draws a whole answer, about 1 MiB, to whatever address it
// claims. Each level is a token bucket of wire bytes (headers included);
// an answer is charged, at the most it can put on the wire, before it
// starts, and goes only if both of its buckets hold that much. Otherwise
// the request is dropped like a lost one: the client asks again after its
// quiet period, by when the buckets have refilled.
//
// The buckets live in two fixed tables, indexed by a keyed hash of the
// address (of its /24): nothing is allocated while serving and a lookup is
// O(1). Two destinations whose hashes meet share one bucket, which only
// makes the limit stricter for both, never looser; the key is chosen at
// start-up, so a sender cannot aim a collision at a chosen address.
//
// Each bucket is kept as the one time at which it will be full again (the
// generic cell rate algorithm): a bucket whose time has passed is full, so
// an empty table is all zeros and no bucket needs a refill step.
#pragma once

#include <cstdint>

#include "keyed_hash.h"
#include "protocol.h"
#include "report_gate.h"
#include "send_plan.h"

// Buckets per level: a power of two. A flood aimed at N addresses takes
// about N of them, so a real client on another address shares a bucket
// with one of them with odds of about N / slots (4096 forged addresses:
// 1 in 16 at the /32 level; the /24 level sees far fewer keys).
inline constexpr int BUDGET_ADDRESS_SLOT_BITS = 16;
inline constexpr int BUDGET_PREFIX_SLOT_BITS = 14;
inline constexpr int BUDGET_ADDRESS_SLOTS = 1 << BUDGET_ADDRESS_SLOT_BITS;
inline constexpr int BUDGET_PREFIX_SLOTS = 1 << BUDGET_PREFIX_SLOT_BITS;

// The cost of an answer of `chunks` chunks: the most it can put on the wire.
inline constexpr long long answer_cost_bytes(int chunks)
{
    return static_cast<long long>(chunks) * (IP_UDP_HEADER_BYTES + DATAGRAM_MAX);
}

// The most wire bytes one answer can put on the wire: every chunk whole.
inline constexpr long long FULL_ANSWER_WIRE_BYTES = answer_cost_bytes(CHUNK_COUNT);

inline constexpr long long BUDGET_SECOND_NS = 1000000000LL;

// One level of the budget: a rate in bytes a second and a bucket of
// burst_bytes. A rate of 0 turns the level off.
struct budget_level {
    long long rate_bytes_per_s = 0;
    long long burst_bytes = 0;
};

inline constexpr bool budget_level_on(const budget_level& level) { return level.rate_bytes_per_s > 0; }

// How long a bucket of this level takes to regain bytes, to the nanosecond
// below. Charges and the burst are rounded alike, so a bucket of N answers
// pays N at once; an answer may cost up to a nanosecond's bytes too little
// (one byte at 1 GiB/s), which no whole datagram can use.
inline long long budget_refill_ns(const budget_level& level, long long bytes)
{
    return bytes * BUDGET_SECOND_NS / level.rate_bytes_per_s;
}

// Whether a bucket that is full again at full_at_ns can pay cost_bytes now,
// and if so the time it is full again after paying. A bucket holds
// burst_bytes less what it has not yet regained: it can pay cost_bytes when
// what it owes after paying stays within the burst.
inline bool bucket_can_pay(const budget_level& level, long long full_at_ns, long long cost_bytes, long long now_ns,
                           long long* full_at_after_ns)
{
    const long long from_ns = full_at_ns > now_ns ? full_at_ns : now_ns;
    const long long after_ns = from_ns + budget_refill_ns(level, cost_bytes);
    *full_at_after_ns = after_ns;
    return after_ns - now_ns <= budget_refill_ns(level, level.burst_bytes);
}

// The bytes a bucket holds at now_ns (for reports and tests).
inline long long bucket_bytes(const budget_level& level, long long full_at_ns, long long now_ns)
{
    if (full_at_ns <= now_ns)
        return level.burst_bytes;
    // The time owed times the rate could overflow in 64 bits.
    const long double owed =
        static_cast<long double>(full_at_ns - now_ns) * static_cast<long double>(level.rate_bytes_per_s) / BUDGET_SECOND_NS;
    return owed >= static_cast<long double>(level.burst_bytes) ? 0 : level.burst_bytes - static_cast<long long>(owed);
}

// The drops since the last line on standard error, and when that was
// (report_gate.h: at most one line a minute).
struct budget_drops {
    long long total = 0;        // every request dropped since start-up
    long long unreported = 0;   // dropped since the last line
    report_gate gate;
};

struct send_budget {
    budget_level address_level;
    budget_level prefix_level;
    std::uint32_t key = 0;
    long long address_full_at_ns[BUDGET_ADDRESS_SLOTS] = {};
    long long prefix_full_at_ns[BUDGET_PREFIX_SLOTS] = {};
    budget_drops drops;
};

// The bucket of a destination address (host byte order) at each level.
inline int budget_address_slot(std::uint32_t key, std::uint32_t address)
{
    return static_cast<int>(keyed_hash32(address, key) >> (32 - BUDGET_ADDRESS_SLOT_BITS));
}
inline int budget_prefix_slot(std::uint32_t key, std::uint32_t address)
{
    // Another key for the other level, so that two addresses that meet at
    // one level do not meet at both for that reason.
    return static_cast<int>(keyed_hash32(address >> 8, ~key) >> (32 - BUDGET_PREFIX_SLOT_BITS));
}

// Sets the levels and the key, every bucket full, no drops counted.
inline void reset_send_budget(send_budget& b, const budget_level& address_level, const budget_level& prefix_level,
                              std::uint32_t key)
{
    b.address_level = address_level;
    b.prefix_level = prefix_level;
    b.key = key;
    for (long long& t : b.address_full_at_ns)
        t = 0;
    for (long long& t : b.prefix_full_at_ns)
        t = 0;
    b.drops = budget_drops{};
}

// Charges cost_bytes toward address (host byte order) at now_ns (monotonic,
// never negative), to both levels that are on. True: the answer may go, and
// both buckets paid. False: one of them cannot pay; neither is charged and
// the drop is counted.
inline bool charge_send_budget(send_budget& b, std::uint32_t address, long long cost_bytes, long long now_ns)
{
    long long address_after = 0, prefix_after = 0;
    long long* address_bucket = nullptr;
    long long* prefix_bucket = nullptr;
    bool allowed = true;
    if (budget_level_on(b.address_level)) {
        address_bucket = &b.address_full_at_ns[budget_address_slot(b.key, address)];
        allowed = bucket_can_pay(b.address_level, *address_bucket, cost_bytes, now_ns, &address_after);
    }
    if (allowed && budget_level_on(b.prefix_level)) {
        prefix_bucket = &b.prefix_full_at_ns[budget_prefix_slot(b.key, address)];
        allowed = bucket_can_pay(b.prefix_level, *prefix_bucket, cost_bytes, now_ns, &prefix_after);
    }
    if (!allowed) {
        ++b.drops.total;
        ++b.drops.unreported;
        return false;
    }
    if (address_bucket != nullptr)
        *address_bucket = address_after;
    if (prefix_bucket != nullptr)
        *prefix_bucket = prefix_after;
    return true;
}

// Whether the drops counted so far are to be reported now: some are
// unreported and no line went out in the last minute.
inline bool budget_report_due(const budget_drops& drops, long long now_ns)
{
    return report_due(drops.gate, drops.unreported > 0, now_ns);
}

// Notes that a line reporting the unreported drops went out at now_ns.
inline void budget_reported(budget_drops& drops, long long now_ns)
{
    drops.unreported = 0;
    mark_reported(drops.gate, now_ns);
}
