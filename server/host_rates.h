// SPDX-License-Identifier: MIT
// The rates the server has learned, one per requester host (its IPv4
// address, not its port: a host's transfers share its path). A fixed table,
// nothing allocated, hashed with a key drawn at start-up into sets of a few
// slots: finding a host looks at its set alone. A rate not confirmed for
// HOST_RATE_TTL_NS is forgotten, since the path may have changed. A live
// rate is never pushed out by another host: a newcomer whose set is full of
// live rates is not remembered (it is answered at the start rate, as any
// host without one), so a flood of new sources leaves learned rates in
// place.
#pragma once

#include <cstdint>

#include "keyed_hash.h"

inline constexpr int HOST_RATE_WAY_BITS = 2;
inline constexpr int HOST_RATE_SET_BITS = 10;
inline constexpr int HOST_RATE_WAYS = 1 << HOST_RATE_WAY_BITS;
inline constexpr int HOST_RATE_SLOTS = 1 << (HOST_RATE_SET_BITS + HOST_RATE_WAY_BITS);
inline constexpr long long HOST_RATE_TTL_NS = 600LL * 1000000000LL;

// A host without a remembered rate (or with an expired one) is answered at
// the start rate. A remembered rate was last confirmed by a transfer that
// needed no smaller one; the next transfer's first answer goes a little
// above it, and a retransmit request after that answer confirms the higher
// rate or teaches a lower one (answer_rate.h), so that a rate learned on a
// bad day grows back, while one near the path's rate still fits the queue.
// Initial requests alone never raise it.
inline constexpr double HOST_RATE_PROBE_FACTOR = 1.1;

// What the host's other requesters may inherit (answer_rate.h): the lowest
// rate they start from, and a lowering that one requester alone has shown.
struct host_floor {
    long floor_kbit = 0;              // 0: the default floor (no lower one confirmed)
    long lowered_kbit = 0;            // a rate under the floor one requester taught; 0: none
    std::uint16_t lowered_port = 0;   // that requester's port
};

struct host_rate_table {
    std::uint32_t key = 0;                  // of the hash; any value works
    std::uint32_t host[HOST_RATE_SLOTS];
    long rate_kbit[HOST_RATE_SLOTS];        // 0: the slot is free
    long long updated_ns[HOST_RATE_SLOTS];  // when the rate was last set
    host_floor floor[HOST_RATE_SLOTS];      // kept and forgotten with the rate
};

// A table with every slot free (a zero-initialised table is one too).
inline void clear_host_rates(host_rate_table& t, std::uint32_t key = 0)
{
    t.key = key;
    for (int i = 0; i < HOST_RATE_SLOTS; ++i) {
        t.host[i] = 0;
        t.rate_kbit[i] = 0;
        t.updated_ns[i] = 0;
        t.floor[i] = host_floor{};
    }
}

inline bool host_rate_live(const host_rate_table& t, int slot, long long now_ns)
{
    return t.rate_kbit[slot] != 0 && now_ns - t.updated_ns[slot] < HOST_RATE_TTL_NS;
}

// The first slot of host's set.
inline int host_rate_set(const host_rate_table& t, std::uint32_t host)
{
    return static_cast<int>(keyed_hash32(host, t.key) >> (32 - HOST_RATE_SET_BITS)) << HOST_RATE_WAY_BITS;
}

// The slot holding host's rate, live or expired; -1 when there is none.
inline int host_rate_slot(const host_rate_table& t, std::uint32_t host)
{
    const int first = host_rate_set(t, host);
    for (int i = first; i < first + HOST_RATE_WAYS; ++i)
        if (t.rate_kbit[i] != 0 && t.host[i] == host)
            return i;
    return -1;
}

// 0: no rate for host, or one older than HOST_RATE_TTL_NS.
inline long remembered_rate_kbit(const host_rate_table& t, std::uint32_t host, long long now_ns)
{
    const int slot = host_rate_slot(t, host);
    return slot >= 0 && host_rate_live(t, slot, now_ns) ? t.rate_kbit[slot] : 0;
}

// Sets host's rate, in its own slot if it has one, else in a free or
// expired slot of its set. False when every slot of the set holds another
// host's live rate: nothing is remembered then. A rate of 0 or less forgets
// the host.
//
// The host's floor (host_floor) is set with it: the one given, or the
// default one (all zero) without.
inline bool remember_rate(host_rate_table& t, std::uint32_t host, long rate_kbit, long long now_ns,
                          const host_floor* floor = nullptr)
{
    int slot = host_rate_slot(t, host);
    if (slot < 0) {
        const int first = host_rate_set(t, host);
        for (int i = first; i < first + HOST_RATE_WAYS && slot < 0; ++i)
            if (!host_rate_live(t, i, now_ns))
                slot = i;
        if (slot < 0)
            return false;
    }
    t.host[slot] = host;
    t.rate_kbit[slot] = rate_kbit > 0 ? rate_kbit : 0;
    t.updated_ns[slot] = now_ns;
    t.floor[slot] = floor != nullptr ? *floor : host_floor{};
    return true;
}

// host's floor: the default (all zero) for a host with no live rate.
inline host_floor remembered_floor(const host_rate_table& t, std::uint32_t host, long long now_ns)
{
    const int slot = host_rate_slot(t, host);
    return slot >= 0 && host_rate_live(t, slot, now_ns) ? t.floor[slot] : host_floor{};
}

// The rate of the first answer of a transfer: the start rate for a host
// without a remembered one, else at most HOST_RATE_PROBE_FACTOR x the
// remembered rate (never above the start rate, which bounds every answer).
inline long first_answer_rate_kbit(long remembered_kbit, long start_kbit)
{
    if (remembered_kbit <= 0)
        return start_kbit;
    const double probe = HOST_RATE_PROBE_FACTOR * static_cast<double>(remembered_kbit);
    return probe < static_cast<double>(start_kbit) ? static_cast<long>(probe) : start_kbit;
}
