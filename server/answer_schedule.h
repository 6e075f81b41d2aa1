// SPDX-License-Identifier: MIT
// The paced server's pure decisions: the table of answers in flight, which
// answer's burst is due next, how large a burst is at a rate, and when the
// burst after it may leave. The loop in Server.cpp only receives, sends and
// sleeps around these; the tests reach them without a socket or a clock.
//
// An answer keeps its own schedule from its own start (a token bucket of one
// burst), so answers to many requesters go out side by side, each at its
// rate, and none waits for another to end.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "keyed_hash.h"
#include "protocol.h"
#include "send_plan.h"

// Answers a paced server sends side by side. A request that finds every slot
// busy is held until one ends (held_requests.h).
inline constexpr int ANSWER_SLOTS = 256;

// Bursts of one answer leave at least this far apart: a wake-up a millisecond
// late is common on a busy machine, and fewer, larger bursts keep the timer
// and system-call cost per byte bounded at high rates.
inline constexpr long long MIN_BURST_GAP_NS = 1000000;

// The most datagrams of one burst, whatever the rate: a full answer then
// leaves in at least four bursts, so the loop reads requests between them
// and every answer shows the rate it achieved (which takes two bursts or
// more). Above 2.16 Gbit/s bursts therefore come closer than a millisecond.
inline constexpr int PACE_BURST_MAX = 256;

// What each datagram of a full chunk costs a link, headers included.
inline constexpr int FULL_PACKET_BYTES = IP_UDP_HEADER_BYTES + DATAGRAM_MAX;

// The datagrams of one burst at rate_kbit: PACE_BURST while that many full
// packets take a millisecond or more at the rate, otherwise as many as a
// millisecond carries (rounded up), so bursts stay at least a millisecond
// apart. Never more than PACE_BURST_MAX.
inline int burst_datagrams(long rate_kbit)
{
    // rate_kbit kilobits a second carry rate_kbit bits in a millisecond.
    const long long per_ms = (static_cast<long long>(rate_kbit) * (MIN_BURST_GAP_NS / 1000000) + 8LL * FULL_PACKET_BYTES - 1) /
                             (8LL * FULL_PACKET_BYTES);
    if (per_ms <= PACE_BURST)
        return PACE_BURST;
    return per_ms >= PACE_BURST_MAX ? PACE_BURST_MAX : static_cast<int>(per_ms);
}

enum class answer_state : unsigned char {
    free,      // holds nothing
    sending,   // chunks still to send
    finished,  // all sent; kept as the record of what went to the requester
};

// Who an answer goes to: the request's source, and the local address the
// request was sent to, from which every datagram of the answer leaves. All in
// network byte order, as the socket calls give them.
struct requester_key {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::uint32_t local_address = 0;
};

// The chunks of one answer, one bit each: chunk k is bit k - 1.
inline constexpr int CHUNK_SET_WORDS = CHUNK_COUNT / 64;
static_assert(CHUNK_SET_WORDS * 64 == CHUNK_COUNT, "the chunk set has a bit for every chunk and no more");

struct answer {
    answer_state state = answer_state::free;
    requester_key to;
    std::uint64_t chunks[CHUNK_SET_WORDS] = {};
    int chunk_count = 0;  // chunks in the set
    int next_chunk = 0;   // the lowest chunk number not sent yet
    int sent_count = 0;   // chunks sent so far
    long rate_kbit = 0;
    // The token bucket: the burst due next leaves at origin_ns plus the wire
    // time of scheduled_bytes. Kept as an origin and a byte count rather than
    // a sum of per-burst times, so no rounding accumulates over an answer.
    long long origin_ns = 0;
    long long scheduled_bytes = 0;
    long long next_departure_ns = 0;
    // What the answer achieved, timed by the server: from when its first
    // burst was due (the schedule's origin) to when its last left, and the
    // bytes of every burst but the last.
    long long first_departure_ns = 0;
    long long last_departure_ns = 0;
    long long bytes_before_last_burst = 0;
    long long last_burst_bytes = 0;
    // When the slot was last given a request, for reuse of the oldest record.
    long long placed_ns = 0;
};

// The most slots that answers to one host, and to one /24, may hold at
// once: forged sources in one prefix cannot take every slot. The counts
// are kept in buckets hashed by the address (the /24) with the table's key;
// hosts that share a bucket share its quota, which only makes it stricter.
inline constexpr int SLOT_QUOTA_PER_HOST = 128;
inline constexpr int SLOT_QUOTA_PER_PREFIX = 192;
inline constexpr int SLOT_COUNT_BITS = 12;
inline constexpr int SLOT_COUNT_BUCKETS = 1 << SLOT_COUNT_BITS;
static_assert(SLOT_QUOTA_PER_HOST <= SLOT_QUOTA_PER_PREFIX && SLOT_QUOTA_PER_PREFIX <= ANSWER_SLOTS, "quotas");

struct answer_table {
    answer slots[ANSWER_SLOTS];
    int sending = 0;  // slots in state sending
    std::uint32_t key = 0;  // of the hash of the slot counts
    // Slots in state sending, per bucket of destination hosts and of /24s.
    unsigned short host_sending[SLOT_COUNT_BUCKETS] = {};
    unsigned short prefix_sending[SLOT_COUNT_BUCKETS] = {};
};

// The buckets of the slot counts of a destination (address in network byte
// order, as in requester_key).
inline int host_count_bucket(const answer_table& t, std::uint32_t address)
{
    return static_cast<int>(keyed_hash32(ntohl(address), t.key) >> (32 - SLOT_COUNT_BITS));
}
inline int prefix_count_bucket(const answer_table& t, std::uint32_t address)
{
    return static_cast<int>(keyed_hash32(ntohl(address) >> 8, ~t.key) >> (32 - SLOT_COUNT_BITS));
}

// Counts one more (step 1) or one fewer (step -1) answer sending to address.
inline void count_sending(answer_table& t, std::uint32_t address, int step)
{
    t.sending += step;
    unsigned short& host = t.host_sending[host_count_bucket(t, address)];
    unsigned short& prefix = t.prefix_sending[prefix_count_bucket(t, address)];
    host = static_cast<unsigned short>(host + step);
    prefix = static_cast<unsigned short>(prefix + step);
}

// Whether a new answer to address may take a slot: its host and its /24
// hold fewer than their quotas. (An answer that replaces its requester's
// own takes none.)
inline bool within_slot_quota(const answer_table& t, std::uint32_t address)
{
    return t.host_sending[host_count_bucket(t, address)] < SLOT_QUOTA_PER_HOST &&
           t.prefix_sending[prefix_count_bucket(t, address)] < SLOT_QUOTA_PER_PREFIX;
}

inline bool same_requester(const requester_key& a, const requester_key& b)
{
    return a.address == b.address && a.port == b.port;
}

inline bool chunk_in_set(const std::uint64_t* set, int k)
{
    return (set[(k - 1) / 64] >> ((k - 1) % 64) & 1u) != 0;
}

// Puts chunk k into such a set of chunks (chunk k is bit k - 1).
inline void add_to_set(std::uint64_t* set, int k) { set[(k - 1) / 64] |= std::uint64_t{1} << ((k - 1) % 64); }

// The slot a request from `from` goes to: the one already holding an answer
// or a record for that requester (a newer request replaces what it holds),
// else a free one, else the oldest finished record. -1 when every slot is
// sending to someone else: the loop then holds the request
// (held_requests.h).
inline int slot_for_requester(const answer_table& t, const requester_key& from)
{
    int free_slot = -1, oldest = -1;
    for (int i = 0; i < ANSWER_SLOTS; ++i) {
        const answer& a = t.slots[i];
        if (a.state != answer_state::free && same_requester(a.to, from))
            return i;
        if (a.state == answer_state::free && free_slot < 0)
            free_slot = i;
        if (a.state == answer_state::finished && (oldest < 0 || a.placed_ns < t.slots[oldest].placed_ns))
            oldest = i;
    }
    return free_slot >= 0 ? free_slot : oldest;
}

// With every slot sending, the slot a request to address may take from an
// answer in flight, as a fair queue drops from its longest flow: one to the
// /24 holding the most slots, the one started last among them, when that
// /24 holds at least two more than address's own and at least
// TAKE_OVER_MIN_SLOTS (so that two prefixes whose counts share a bucket do
// not pass for a crowded one). -1 when none: the
// request is held (held_requests.h). So a flood from some prefixes cannot
// keep a client of another prefix waiting for the flood's answers to end;
// the answer cut is lost like its datagrams would be, and its requester
// asks again after its quiet period.
inline constexpr int TAKE_OVER_MIN_SLOTS = 8;

inline int slot_to_take_over(const answer_table& t, std::uint32_t address)
{
    const int own = t.prefix_sending[prefix_count_bucket(t, address)];
    int chosen = -1, most = own + 1 > TAKE_OVER_MIN_SLOTS - 1 ? own + 1 : TAKE_OVER_MIN_SLOTS - 1;
    for (int i = 0; i < ANSWER_SLOTS; ++i) {
        const answer& a = t.slots[i];
        if (a.state != answer_state::sending)
            continue;
        const int load = t.prefix_sending[prefix_count_bucket(t, a.to.address)];
        if (load > most || (load == most && chosen >= 0 && a.placed_ns >= t.slots[chosen].placed_ns)) {
            if (load > most)
                most = load;
            chosen = i;
        }
    }
    return chosen;
}

// Ends the answer in flight in slot i unsent, leaving the slot free.
inline void cut_answer(answer_table& t, int i)
{
    answer& a = t.slots[i];
    if (a.state == answer_state::sending)
        count_sending(t, a.to.address, -1);
    a.state = answer_state::free;
}

// Whether the loop may read another request: a slot is left for it whoever
// sent it.
inline bool room_for_request(const answer_table& t) { return t.sending < ANSWER_SLOTS; }

// How many requests the loop may read before it sends again: each may start
// an answer in a slot of its own.
inline int request_room(const answer_table& t) { return ANSWER_SLOTS - t.sending; }

// Starts the answer in slot i to `to`: the chunks whose entries of `table`
// (REQUEST_TABLE_SIZE entries, as request_table.h fills it) are not
// "received", or every chunk when table is null (an initial request), at
// rate_kbit. An answer it replaces is dropped unsent: the newer request is
// the requester's truth. It starts now, or where the requester's last
// answer would have sent its next burst if that is later, so that two
// bursts to one requester never come closer together than the rate allows;
// it owes nothing for time before it.
inline void start_answer(answer_table& t, int i, const requester_key& to, const unsigned char* table, long rate_kbit,
                         long long now_ns)
{
    answer& a = t.slots[i];
    const bool same = a.state != answer_state::free && same_requester(a.to, to);
    const long long not_before = same && a.next_departure_ns > now_ns ? a.next_departure_ns : now_ns;
    if (a.state == answer_state::sending)
        count_sending(t, a.to.address, -1);
    count_sending(t, to.address, 1);
    a.state = answer_state::sending;
    a.to = to;
    std::memset(a.chunks, 0, sizeof(a.chunks));
    a.chunk_count = 0;
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k) {
        if (table == nullptr || table[k] != ENTRY_RECEIVED) {
            add_to_set(a.chunks, k);
            ++a.chunk_count;
        }
    }
    a.next_chunk = FIRST_CHUNK;
    a.sent_count = 0;
    a.rate_kbit = rate_kbit;
    a.origin_ns = not_before;
    a.scheduled_bytes = 0;
    a.next_departure_ns = not_before;
    a.first_departure_ns = 0;
    a.last_departure_ns = 0;
    a.bytes_before_last_burst = 0;
    a.last_burst_bytes = 0;
    a.placed_ns = now_ns;
}

// Takes the next burst of answer a off its set: writes up to `limit` chunk
// numbers, ascending, into chunks_out and returns how many.
inline int take_burst(answer& a, int limit, int* chunks_out)
{
    int n = 0;
    while (n < limit && a.next_chunk <= LAST_CHUNK) {
        if (chunk_in_set(a.chunks, a.next_chunk))
            chunks_out[n++] = a.next_chunk;
        ++a.next_chunk;
    }
    a.sent_count += n;
    return n;
}

// The answer whose burst is due first (the lowest slot among equals), or -1
// when nothing is being sent. Its due time is slots[i].next_departure_ns; the
// loop sleeps until then unless a request comes first.
inline int next_departure(const answer_table& t)
{
    int due = -1;
    for (int i = 0; i < ANSWER_SLOTS; ++i) {
        const answer& a = t.slots[i];
        if (a.state == answer_state::sending && (due < 0 || a.next_departure_ns < t.slots[due].next_departure_ns))
            due = i;
    }
    return due;
}

// Records that a burst of burst_bytes (wire bytes, headers included) of
// answer i was handed to the kernel from sent_ns to done_ns, and schedules
// the next one. The next burst is due one burst's wire time after this one
// was due, not after it left, so a late wake-up is made up. But never before
// this burst was done: a burst that ends more than its own wire time after it
// was due moves the schedule on, so that the following burst may leave at
// once, one burst back to back, but never a run of them. Timing from the end
// of the send, not its start, keeps that so when the server is held up in
// the middle of a send (a busy machine): the time it lost there is not made
// up again by the bursts after it. The answer ends with its last chunk.
inline void burst_sent(answer_table& t, int i, long long burst_bytes, long long sent_ns, long long done_ns)
{
    answer& a = t.slots[i];
    const long long burst_ns = wire_nanoseconds(burst_bytes, a.rate_kbit);
    const long long due_ns = a.next_departure_ns;
    const long long behind = done_ns - (a.next_departure_ns + burst_ns);
    if (behind > 0)
        a.origin_ns += behind;
    a.scheduled_bytes += burst_bytes;
    a.next_departure_ns = a.origin_ns + wire_nanoseconds(a.scheduled_bytes, a.rate_kbit);

    // Timed from when the first burst was due, not from when it left: a
    // first burst sent late, with the rest on time, would otherwise show
    // more than the rate it was given.
    if (a.last_burst_bytes == 0)
        a.first_departure_ns = due_ns;
    else
        a.bytes_before_last_burst += a.last_burst_bytes;
    a.last_departure_ns = sent_ns;
    a.last_burst_bytes = burst_bytes;
    if (a.sent_count >= a.chunk_count) {
        a.state = answer_state::finished;
        count_sending(t, a.to.address, -1);
    }
}

// The rate answer a achieved, in kbit/s, as its own departures show it: the
// bytes of all its bursts but the last over the time from when its first was
// due to when its last left. 0 when it left in one burst, which shows no
// rate.
inline long achieved_kbit(const answer& a)
{
    const long long span_ns = a.last_departure_ns - a.first_departure_ns;
    if (span_ns <= 0 || a.bytes_before_last_burst <= 0)
        return 0;
    return static_cast<long>(a.bytes_before_last_burst * 8 * 1000000LL / span_ns);
}

// For the rate estimator: writes, for each chunk answer a sent (ascending,
// the last chunk left out: a retransmit request carries no entry for it),
// whether the request table now marks it received. Returns how many.
inline int received_map(const answer& a, const unsigned char* table, unsigned char* received)
{
    int n = 0;
    const int end = a.next_chunk > LAST_CHUNK ? LAST_CHUNK : a.next_chunk;
    for (int k = FIRST_CHUNK; k < end; ++k)
        if (chunk_in_set(a.chunks, k))
            received[n++] = table[k] == ENTRY_RECEIVED ? 1 : 0;
    return n;
}
