// SPDX-License-Identifier: MIT
// When the client decides, kept apart from the socket and the clock so the
// tests reach it directly: a round (everything since the client's last
// request) is summed up in a few numbers, and one function says whether to
// wait for more, ask again, or finish.
//
// Two rules, fixed when the client is built:
// - quiet period: the client decides only after the server has been silent
//   for the whole quiet period, and then asks again or, with nothing
//   missing, finishes;
// - answer end: the client finishes as soon as nothing is missing, and asks
//   again once an answer has ended: chunk 1024, which every answer of the
//   server sends last, came this round and then a short silence did too.
//   The silence is a fixed grace plus a multiple of the largest gap between
//   two chunks of this answer, so that a paced answer's pauses between
//   bursts, or datagrams the network put out of order, never pass for an
//   end. The quiet period stays the fallback: without chunk 1024 (lost, or a
//   server that does not send it last) the client decides after it, as the
//   quiet-period rule does.
#pragma once

enum class decision_rule { quiet_period, answer_end };

enum class round_step {
    wait,                    // wait for a datagram, at most wait_us, then decide again
    ask_at_answer_end,       // the answer has ended with chunks missing: ask again
    ask_after_quiet_period,  // the quiet period passed with chunks missing: ask again
    done,                    // every chunk is in: write the file and finish
};

struct decision_settings {
    decision_rule rule;
    long long quiet_us;  // the quiet period
    long long grace_us;  // the fixed part of the silence that ends an answer
    int gap_multiple;    // times the largest gap, added to the grace
};

// A round: from the request that started it (the initial request or a
// retransmit request), on the client's monotonic clock in microseconds.
struct round_record {
    long long started_us;      // when its request was sent
    long long last_chunk_us;   // when its latest chunk was taken in; -1 before the first
    long long largest_gap_us;  // longest time between two chunks taken in this round
    bool last_chunk_seen;      // chunk 1024 was taken in this round
};

// What the decision looks at.
struct round_view {
    bool last_chunk_seen;
    long long silence_us;      // since the later of the round's request and its latest chunk
    long long largest_gap_us;
    int missing;               // chunks 1 to 1024 not yet received
};

struct round_decision {
    round_step step;
    long long wait_us;  // for wait: how long until the next decision is due (above 0)
};

// A new round, its request sent at now_us. One request per round: the next
// answer's end is looked for afresh.
inline void start_round(round_record& r, long long now_us)
{
    r.started_us = now_us;
    r.last_chunk_us = -1;
    r.largest_gap_us = 0;
    r.last_chunk_seen = false;
}

// A valid chunk was taken in at now_us; is_last_chunk when it is chunk 1024.
inline void note_chunk(round_record& r, bool is_last_chunk, long long now_us)
{
    if (r.last_chunk_us >= 0 && now_us - r.last_chunk_us > r.largest_gap_us)
        r.largest_gap_us = now_us - r.last_chunk_us;
    r.last_chunk_us = now_us;
    if (is_last_chunk)
        r.last_chunk_seen = true;
}

inline round_view view_round(const round_record& r, int missing, long long now_us)
{
    long long since = r.last_chunk_us > r.started_us ? r.last_chunk_us : r.started_us;
    return {r.last_chunk_seen, now_us - since, r.largest_gap_us, missing};
}

// The silence after chunk 1024 that ends an answer whose largest gap was
// largest_gap_us.
inline long long answer_end_silence_us(const decision_settings& s, long long largest_gap_us)
{
    return s.grace_us + s.gap_multiple * largest_gap_us;
}

inline round_decision decide_round(const round_view& v, const decision_settings& s)
{
    bool answer_end = s.rule == decision_rule::answer_end;
    if (answer_end && v.missing == 0)
        return {round_step::done, 0};
    if (v.silence_us >= s.quiet_us)
        return {v.missing > 0 ? round_step::ask_after_quiet_period : round_step::done, 0};
    long long wait_us = s.quiet_us - v.silence_us;
    if (answer_end && v.last_chunk_seen) {
        long long end_us = answer_end_silence_us(s, v.largest_gap_us);
        // An answer whose gaps make its end longer than the quiet period is
        // left to the quiet period.
        if (end_us < s.quiet_us) {
            if (v.silence_us >= end_us)
                return {round_step::ask_at_answer_end, 0};
            wait_us = end_us - v.silence_us;
        }
    }
    return {round_step::wait, wait_us};
}
