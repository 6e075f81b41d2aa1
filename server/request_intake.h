// SPDX-License-Identifier: MIT
// What the unpaced server answers of the requests waiting for it, when built
// to drop stale ones (SERVER_DROP_STALE_REQUESTS=ON): it reads what is
// waiting in batches, and of each batch answers only the newest request of
// each requester (address, port and the local address it asked at); an
// older one from the same requester is superseded, since its client has
// asked again. A request that waited in the queue longer than
// REQUEST_MAX_WAIT_NS, by the kernel's receive time, is expired: its client
// has asked again or given up. Both are counted, and the counts reported at
// most once a minute. A client alone, which asks once and waits for the
// answer, never meets either. No sockets here: the server's intake hands in
// what it read and acts on the verdicts.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <cstring>

namespace intake {

// Who sent a request: its source address and port and the local address it
// was sent to, as the socket reports them (network byte order).
struct source {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::uint32_t local_address = 0;
};

// Longer than this in the queue and a request is expired: the client's
// quiet period (5 s in the default build), after which it has asked again.
inline constexpr long long REQUEST_MAX_WAIT_NS = 5000000000LL;
// The counts go to standard error at most this often.
inline constexpr long long REPORT_INTERVAL_NS = 60000000000LL;

// One datagram of a batch, in arrival order: whether it is a request the
// server would answer, from whom, and when the kernel received it (on the
// clock the caller's now_ns is on; 0 when the kernel gave no time: it then
// never expires).
struct entry {
    bool request = false;
    source from{};
    long long received_ns = 0;
};

enum class verdict : unsigned char {
    answer,         // the newest request of its requester in the batch, fresh
    superseded,     // a later request of the same requester follows it
    expired,        // it waited longer than REQUEST_MAX_WAIT_NS
    not_a_request,  // left to the server as it is: not answered
};

inline bool same_requester(const source& a, const source& b)
{
    return a.address == b.address && a.port == b.port && a.local_address == b.local_address;
}

// The verdict on each of count entries read together, at now_ns. A request
// superseded counts as superseded even when it is also old. A receive time
// after now_ns (the wall clock set back) counts as no wait.
inline void sort_out(const entry* entries, int count, long long now_ns, verdict* verdicts)
{
    for (int i = 0; i < count; ++i) {
        const entry& e = entries[i];
        if (!e.request) {
            verdicts[i] = verdict::not_a_request;
            continue;
        }
        bool newer_follows = false;
        for (int j = i + 1; j < count && !newer_follows; ++j)
            newer_follows = entries[j].request && same_requester(entries[j].from, e.from);
        if (newer_follows)
            verdicts[i] = verdict::superseded;
        else if (e.received_ns > 0 && now_ns - e.received_ns > REQUEST_MAX_WAIT_NS)
            verdicts[i] = verdict::expired;
        else
            verdicts[i] = verdict::answer;
    }
}

// The requests dropped since the last report, and when that was.
struct drop_counts {
    long superseded = 0;
    long expired = 0;
    bool reported = false;
    long long last_report_ns = 0;
};

inline void count(drop_counts& counts, const verdict* verdicts, int n)
{
    for (int i = 0; i < n; ++i) {
        if (verdicts[i] == verdict::superseded)
            ++counts.superseded;
        else if (verdicts[i] == verdict::expired)
            ++counts.expired;
    }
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
    if (counts.superseded == 0 && counts.expired == 0)
        return false;
    return !counts.reported || now_ns - counts.last_report_ns >= REPORT_INTERVAL_NS;
}

inline void reported(drop_counts& counts, long long now_ns)
{
    counts.superseded = 0;
    counts.expired = 0;
    counts.reported = true;
    counts.last_report_ns = now_ns;
}

}  // namespace intake
