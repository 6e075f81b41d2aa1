// SPDX-License-Identifier: MIT
// The client's decision (client/decision.h) on scripted rounds: chunks taken
// in at given moments, then the decision asked for at a later one. Times are
// in microseconds from the round's request.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "decision.h"
#include "protocol.h"

namespace {

constexpr long long MS = 1000;
constexpr long long SECOND = 1000 * MS;

// The answer-end client of the tests: a one-second quiet period, a grace of
// 10 ms plus twice the largest gap.
constexpr decision_settings ANSWER_END = {decision_rule::answer_end, SECOND, 10 * MS, 2};
constexpr decision_settings QUIET = {decision_rule::quiet_period, SECOND, 10 * MS, 2};

struct arrival {
    long long at_us;
    int number;
};

// Chunks first to last, one every step_us from start_us.
std::vector<arrival> run_of(int first, int last, long long start_us, long long step_us)
{
    std::vector<arrival> out;
    for (int k = first; k <= last; ++k)
        out.push_back({start_us + (k - first) * step_us, k});
    return out;
}

// A paced answer: bursts of eight chunks, the chunks of a burst 20 us
// apart, one burst every burst_us (13.6 ms at 5 Mbit/s).
std::vector<arrival> paced(int first, int last, long long start_us, long long burst_us)
{
    std::vector<arrival> out;
    for (int k = first; k <= last; ++k) {
        int i = k - first;
        out.push_back({start_us + (i / 8) * burst_us + (i % 8) * 20, k});
    }
    return out;
}

std::vector<arrival> joined(std::vector<arrival> a, const std::vector<arrival>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

long long last_arrival(const std::vector<arrival>& a) { return a.empty() ? 0 : a.back().at_us; }

struct round_case {
    std::string name;
    decision_settings settings;
    std::vector<arrival> arrivals;
    int missing;           // chunks still missing after them
    long long decide_at_us;
    round_step expected;
    long long expected_wait_us;  // for wait: the time until the next decision; -1 not looked at
};

void PrintTo(const round_case& c, std::ostream* out) { *out << c.name; }

round_decision decide_after(const round_case& c)
{
    round_record r{};
    start_round(r, 0);
    for (const arrival& a : c.arrivals)
        note_chunk(r, a.number == LAST_CHUNK, a.at_us);
    return decide_round(view_round(r, c.missing, c.decide_at_us), c.settings);
}

const std::vector<arrival> UNPACED = run_of(1, 1024, 20 * MS, 10);  // 10 us apart
const long long UNPACED_END = last_arrival(UNPACED);
const std::vector<arrival> PACED = paced(1, 1024, 20 * MS, 13600);
const long long PACED_END = last_arrival(PACED);
// A path that put chunk 1000 5 ms behind chunk 1024.
const std::vector<arrival> REORDERED = joined(joined(run_of(1, 999, 20 * MS, 10), run_of(1001, 1024, 30 * MS, 10)),
                                              {{30 * MS + 23 * 10 + 5 * MS, 1000}});
const long long REORDERED_END = last_arrival(REORDERED);
// Chunk 1024 lost: the answer ends with chunk 1023.
const std::vector<arrival> LAST_LOST = run_of(1, 1023, 20 * MS, 10);
const long long LAST_LOST_END = last_arrival(LAST_LOST);

const std::vector<round_case> ROUND_CASES = {
    // An unpaced answer with chunks lost: its end is 10 ms (plus twice a
    // 10 us gap) after chunk 1024.
    {"UnpacedAnswerStillInGrace", ANSWER_END, UNPACED, 3, UNPACED_END + 4 * MS, round_step::wait, 6 * MS + 20},
    {"UnpacedAnswerEnded", ANSWER_END, UNPACED, 3, UNPACED_END + 10 * MS + 20, round_step::ask_at_answer_end, -1},
    // Every chunk in: done at once, with no silence at all.
    {"CompleteAtOnce", ANSWER_END, UNPACED, 0, UNPACED_END, round_step::done, -1},
    {"CompleteWithoutChunk1024ThisRound", ANSWER_END, run_of(5, 9, 20 * MS, 10), 0, 20 * MS + 40, round_step::done, -1},
    // A paced answer pauses 13.6 ms between bursts: inside the answer,
    // before chunk 1024, a pause longer than the grace is no end.
    {"PacedPauseBeforeChunk1024", ANSWER_END, paced(1, 800, 20 * MS, 13600), 224,
     last_arrival(paced(1, 800, 20 * MS, 13600)) + 13 * MS, round_step::wait, SECOND - 13 * MS},
    // After chunk 1024 the wait is the grace plus twice the largest gap.
    {"PacedAnswerStillInGrace", ANSWER_END, PACED, 17, PACED_END + 30 * MS, round_step::wait,
     10 * MS + 2 * (13600 - 7 * 20) - 30 * MS},
    {"PacedAnswerEnded", ANSWER_END, PACED, 17, PACED_END + 10 * MS + 2 * (13600 - 7 * 20), round_step::ask_at_answer_end,
     -1},
    // A chunk that comes after chunk 1024 restarts the silence and widens
    // the largest gap: 5 ms after it, the answer has not ended.
    {"ReorderedChunkAfter1024RestartsTheSilence", ANSWER_END, REORDERED, 2, REORDERED_END + 9 * MS, round_step::wait, -1},
    {"ReorderedAnswerEndsAfterItsLargestGap", ANSWER_END, REORDERED, 2, REORDERED_END + 10 * MS + 2 * 5 * MS,
     round_step::ask_at_answer_end, -1},
    // Chunk 1024 lost: only the quiet period decides.
    {"LastChunkLostWaitsOutTheQuietPeriod", ANSWER_END, LAST_LOST, 1, LAST_LOST_END + 500 * MS, round_step::wait,
     500 * MS},
    {"LastChunkLostAsksAfterTheQuietPeriod", ANSWER_END, LAST_LOST, 1, LAST_LOST_END + SECOND,
     round_step::ask_after_quiet_period, -1},
    // A lost request, or no server: nothing comes, and the quiet period
    // counts from the request.
    {"NothingCameWaits", ANSWER_END, {}, 1024, SECOND - 1, round_step::wait, 1},
    {"NothingCameAsksAfterTheQuietPeriod", ANSWER_END, {}, 1024, SECOND, round_step::ask_after_quiet_period, -1},
    // Gaps so long that an answer's end would come after the quiet period
    // (a server paced at 100 kbit/s): the quiet period decides.
    {"GapsLongerThanTheQuietPeriodAllows", ANSWER_END, run_of(1021, 1024, 20 * MS, 600 * MS), 1020,
     20 * MS + 3 * 600 * MS + 999 * MS, round_step::wait, 1 * MS},
    {"GapsLongerThanTheQuietPeriodAllowsThenQuiet", ANSWER_END, run_of(1021, 1024, 20 * MS, 600 * MS), 1020,
     20 * MS + 3 * 600 * MS + SECOND, round_step::ask_after_quiet_period, -1},
    // The quiet-period rule ignores answer ends and decides, also to
    // finish, one quiet period after the latest chunk only.
    {"QuietRuleIgnoresTheAnswerEnd", QUIET, UNPACED, 3, UNPACED_END + 500 * MS, round_step::wait, 500 * MS},
    {"QuietRuleWaitsWhenComplete", QUIET, UNPACED, 0, UNPACED_END + 999 * MS, round_step::wait, 1 * MS},
    {"QuietRuleFinishesAfterTheQuietPeriod", QUIET, UNPACED, 0, UNPACED_END + SECOND, round_step::done, -1},
    {"QuietRuleAsksAfterTheQuietPeriod", QUIET, UNPACED, 3, UNPACED_END + SECOND, round_step::ask_after_quiet_period, -1},
};

class RoundCase : public testing::TestWithParam<round_case> {};

TEST_P(RoundCase, DecidesAsExpected)
{
    const round_case& c = GetParam();
    round_decision d = decide_after(c);
    EXPECT_EQ(static_cast<int>(d.step), static_cast<int>(c.expected));
    if (d.step == round_step::wait) {
        EXPECT_GT(d.wait_us, 0);
    }
    if (c.expected == round_step::wait && c.expected_wait_us >= 0) {
        EXPECT_EQ(d.wait_us, c.expected_wait_us);
    }
}

INSTANTIATE_TEST_SUITE_P(Decision, RoundCase, testing::ValuesIn(ROUND_CASES),
                         [](const testing::TestParamInfo<round_case>& info) { return info.param.name; });

// Waiting as told never passes a decision: from any moment of a round,
// deciding again after the wait it gave comes to the step due then, and a
// moment before that is still a wait. So the client, which waits exactly
// that long, asks no earlier than the answer's end or the quiet period.
TEST(Decision, TheWaitEndsWhereTheNextStepIsDue)
{
    for (const round_case& c : ROUND_CASES) {
        SCOPED_TRACE(c.name);
        round_decision d = decide_after(c);
        if (d.step != round_step::wait)
            continue;
        round_case later = c;
        later.decide_at_us = c.decide_at_us + d.wait_us - 1;
        EXPECT_EQ(static_cast<int>(decide_after(later).step), static_cast<int>(round_step::wait));
        later.decide_at_us = c.decide_at_us + d.wait_us;
        EXPECT_NE(static_cast<int>(decide_after(later).step), static_cast<int>(round_step::wait));
    }
}

// A new round forgets the last one's chunk 1024 and gaps: after a request at
// an answer's end that draws nothing, the next request comes one quiet
// period later, not after another grace.
TEST(Decision, OneRequestPerAnswerEnd)
{
    round_record r{};
    start_round(r, 0);
    for (const arrival& a : UNPACED)
        note_chunk(r, a.number == LAST_CHUNK, a.at_us);
    long long asked_at = UNPACED_END + 10 * MS + 20;
    ASSERT_EQ(static_cast<int>(decide_round(view_round(r, 3, asked_at), ANSWER_END).step),
              static_cast<int>(round_step::ask_at_answer_end));
    start_round(r, asked_at);
    round_decision d = decide_round(view_round(r, 3, asked_at + 10 * MS + 20), ANSWER_END);
    EXPECT_EQ(static_cast<int>(d.step), static_cast<int>(round_step::wait));
    EXPECT_EQ(d.wait_us, SECOND - 10 * MS - 20);
    EXPECT_EQ(static_cast<int>(decide_round(view_round(r, 3, asked_at + SECOND), ANSWER_END).step),
              static_cast<int>(round_step::ask_after_quiet_period));
    // The next answer's gaps are its own: one chunk 1024 alone ends it
    // after the grace.
    note_chunk(r, true, asked_at + 20 * MS);
    EXPECT_EQ(r.largest_gap_us, 0);
    EXPECT_EQ(static_cast<int>(decide_round(view_round(r, 3, asked_at + 30 * MS), ANSWER_END).step),
              static_cast<int>(round_step::ask_at_answer_end));
}

}  // namespace
