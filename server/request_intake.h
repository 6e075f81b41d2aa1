// SPDX-License-Identifier: MIT
// What the unpaced server answers of the requests waiting for it, when built
// to drop stale ones (SERVER_DROP_STALE_REQUESTS=ON). Before each answer it
// reads everything waiting in the socket's queue (in batches) into a table
// of pending requests, one per requester (address, port and the local
// address it asked at), in the order the requesters came. A newer request
// from a requester already waiting replaces its older one, which is
// superseded (its client has asked again), and keeps its place; the next
// answer goes to the requester that has waited longest. A request that
// waited longer than REQUEST_MAX_WAIT_NS, by the kernel's receive time, is
// expired instead: its client has asked again or given up. Both are counted,
// and the counts reported at most once a minute. A client alone, which asks
// once and waits for the answer, never meets either.
//
// A retransmit request is kept as the set of chunks it marks received (a
// bit each), which is all its answer depends on, so that the table is small
// enough to hold what a 4 MiB receive queue holds. No sockets here: the
// server's intake hands in what it read and sends what it is given.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "keyed_hash.h"
#include "protocol.h"
#include "report_gate.h"
#include "request_table.h"

namespace intake {

// Longer than this in the queue and a request is expired: the client's
// quiet period (5 s in the default build), after which it has asked again.
inline constexpr long long REQUEST_MAX_WAIT_NS = 5000000000LL;
// Requesters waiting at most: about what a 4 MiB receive queue holds (each
// datagram takes about 1 KiB of it). More wait in the socket's queue.
inline constexpr int PENDING_MAX = 4096;
// A retransmit request's entries, one bit each.
inline constexpr int RECEIVED_BYTES = REQUEST_TABLE_ENTRIES / 8;
static_assert(RECEIVED_BYTES * 8 == REQUEST_TABLE_ENTRIES, "a bit for every entry");

// Who sent a request: its source address and port and the local address it
// was sent to, as the socket reports them (network byte order).
struct source {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::uint32_t local_address = 0;
};

inline bool same_requester(const source& a, const source& b)
{
    return a.address == b.address && a.port == b.port && a.local_address == b.local_address;
}

// One request waiting: from whom, when the kernel received it (on the clock
// the caller's now_ns is on; 0 when the kernel gave no time: it then never
// expires), and what it asks for.
struct request {
    source from{};
    long long received_ns = 0;
    bool retransmit = false;
    // Bit k of a retransmit request: its entry k marks chunk k received.
    unsigned char received[RECEIVED_BYTES]{};
};

// Reads a datagram of length bytes as a request into out (its kind and
// entries; from and received_ns are the caller's). False for a datagram
// that is no request.
inline bool read_request(const unsigned char* datagram, std::size_t length, request& out)
{
    const request_kind kind = classify_request(datagram, length);
    if (kind == request_kind::other)
        return false;
    out.retransmit = kind == request_kind::retransmit;
    std::memset(out.received, 0, sizeof(out.received));
    if (out.retransmit) {
        unsigned char table[REQUEST_TABLE_SIZE];
        copy_request_table(datagram, length, table);
        for (int k = 0; k < REQUEST_TABLE_ENTRIES; ++k)
            if (!chunk_requested(table, k))
                out.received[k / 8] = static_cast<unsigned char>(out.received[k / 8] | (1u << (k % 8)));
    }
    return true;
}

// Writes the request as a datagram that the server answers exactly as the
// one it was read from: "INI", or a whole retransmit request whose entries
// are ENTRY_RECEIVED or ENTRY_MISSING. datagram needs room for
// RETRANSMIT_REQUEST_SIZE bytes. Returns its length.
inline std::size_t write_request(const request& r, unsigned char* datagram)
{
    if (!r.retransmit) {
        std::memcpy(datagram, INITIAL_TAG, TAG_SIZE);
        return INITIAL_REQUEST_SIZE;
    }
    std::memset(datagram, 0, RETRANSMIT_REQUEST_SIZE);
    std::memcpy(datagram, RETRANSMIT_TAG, TAG_SIZE);
    for (int k = 0; k < REQUEST_TABLE_ENTRIES; ++k)
        datagram[REQUEST_TABLE_OFFSET + k] = (r.received[k / 8] >> (k % 8)) & 1u ? ENTRY_RECEIVED : ENTRY_MISSING;
    return RETRANSMIT_REQUEST_SIZE;
}

// The requests dropped since the last report, and when that was.
struct drop_counts {
    long superseded = 0;
    long expired = 0;
    report_gate gate;  // at most one line a minute
};

// Buckets of the index by requester: twice the slots, so that chains stay
// short whoever the requesters are.
inline constexpr int INDEX_BUCKETS = 2 * PENDING_MAX;
static_assert((INDEX_BUCKETS & (INDEX_BUCKETS - 1)) == 0, "a power of two, for the mask");

// The pending requests, oldest requester first: a ring of PENDING_MAX
// slots from head, and an index from requester to slot (chains of slot
// numbers plus one, 0 ending a chain), so that finding a requester's
// waiting request does not take a look at every slot. All zero is empty.
struct pending_table {
    request slots[PENDING_MAX];
    int chain[PENDING_MAX]{};
    int buckets[INDEX_BUCKETS]{};
    int head = 0;
    int count = 0;
    drop_counts drops;
    std::uint32_t key = 0;  // of the index's hash, drawn at start-up
};

inline int room(const pending_table& t) { return PENDING_MAX - t.count; }

// The index bucket of a requester, by the table's keyed hash, so that no
// sender can aim its requests at one chain.
inline int bucket_of(const pending_table& t, const source& from)
{
    std::uint32_t h = keyed_hash32(from.address, t.key);
    h = keyed_hash32(h ^ from.port, t.key);
    h = keyed_hash32(h ^ from.local_address, ~t.key);
    return static_cast<int>(h & (INDEX_BUCKETS - 1));
}

// Takes a request into the table: it replaces the one its requester has
// waiting (counted as superseded), in that one's place, or joins the end.
// False, and nothing taken, when it is a new requester and the table is
// full.
inline bool take(pending_table& t, const request& r)
{
    const int b = bucket_of(t, r.from);
    for (int s = t.buckets[b]; s != 0; s = t.chain[s - 1]) {
        if (same_requester(t.slots[s - 1].from, r.from)) {
            t.slots[s - 1] = r;
            ++t.drops.superseded;
            return true;
        }
    }
    if (t.count == PENDING_MAX)
        return false;
    const int slot = (t.head + t.count) % PENDING_MAX;
    t.slots[slot] = r;
    t.chain[slot] = t.buckets[b];
    t.buckets[b] = slot + 1;
    ++t.count;
    return true;
}

// Takes the oldest slot off the ring and out of the index.
inline void drop_head(pending_table& t)
{
    const int slot = t.head;
    int* link = &t.buckets[bucket_of(t, t.slots[slot].from)];
    while (*link != slot + 1)
        link = &t.chain[*link - 1];
    *link = t.chain[slot];
    t.head = (t.head + 1) % PENDING_MAX;
    --t.count;
}

// The next request to answer at now_ns into out: the newest of the
// requester that has waited longest, passing over (and counting) those that
// waited longer than REQUEST_MAX_WAIT_NS. A receive time after now_ns (the
// wall clock set back) counts as no wait. False when none is left.
inline bool next(pending_table& t, long long now_ns, request& out)
{
    while (t.count > 0) {
        const request& r = t.slots[t.head];
        const bool expired = r.received_ns > 0 && now_ns - r.received_ns > REQUEST_MAX_WAIT_NS;
        if (!expired)
            out = r;
        drop_head(t);
        if (!expired)
            return true;
        ++t.drops.expired;
    }
    return false;
}

// The kernel's receive time of a datagram (SO_TIMESTAMPNS, the wall
// clock), from its control data, in nanoseconds; 0 without one.
inline long long received_at_ns(msghdr* message)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec at{};
            std::memcpy(&at, CMSG_DATA(c), sizeof(at));
            return static_cast<long long>(at.tv_sec) * 1000000000LL + at.tv_nsec;
        }
    }
    return 0;
}

// Whether to report the counts now (on a monotonic clock): something was
// dropped, and the last report is a whole interval old or there was none.
// The caller reports them and calls reported().
inline bool report_due(const drop_counts& counts, long long now_ns)
{
    return ::report_due(counts.gate, counts.superseded > 0 || counts.expired > 0, now_ns);
}

inline void reported(drop_counts& counts, long long now_ns)
{
    counts.superseded = 0;
    counts.expired = 0;
    mark_reported(counts.gate, now_ns);
}

}  // namespace intake
