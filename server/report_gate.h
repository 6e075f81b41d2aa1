// SPDX-License-Identifier: MIT
// When a line counting what the server dropped (requests over the send
// budget, stale requests) goes to standard error: with the first drop, then
// with the first drop a minute or more after the last line, so that a
// flood costs one line a minute, not one a datagram. The counts are the
// caller's; this keeps only when the last line went out.
#pragma once

inline constexpr long long DROP_REPORT_INTERVAL_NS = 60000000000LL;

struct report_gate {
    long long last_ns = -1;  // when the last line was written (monotonic); -1: never
};

// Whether a line is due at now_ns, given whether anything went unreported.
inline bool report_due(const report_gate& gate, bool unreported, long long now_ns)
{
    return unreported && (gate.last_ns < 0 || now_ns - gate.last_ns >= DROP_REPORT_INTERVAL_NS);
}

inline void mark_reported(report_gate& gate, long long now_ns) { gate.last_ns = now_ns; }
