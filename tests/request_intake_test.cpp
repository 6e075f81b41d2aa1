// SPDX-License-Identifier: MIT
// The unpaced server's choice among the requests it read together (built
// with SERVER_DROP_STALE_REQUESTS=ON): each requester's newest request is
// answered, older ones are superseded, one that waited too long is expired;
// and the counts are reported at most once a minute.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "request_intake.h"

namespace {

using intake::verdict;

constexpr long long SECOND = 1000000000LL;
constexpr long long NOW = 1000 * SECOND;

// An age that stands for a datagram the kernel gave no receive time.
constexpr long long NO_TIME = -1;

// Requesters by letter: A and B on different hosts, C on A's host from
// another port, D A's address and port asking at another local address;
// '-' a datagram from A that is no request. A negative age other than
// NO_TIME is a receive time after now.
intake::entry entry_of(char who, long long age_ns)
{
    intake::entry e;
    e.request = who != '-';
    e.from.address = who == 'B' ? 0x0200000a : 0x0100000a;
    e.from.port = who == 'C' ? 4001 : 4000;
    e.from.local_address = who == 'D' ? 0x0101a8c0 : 0x0100007f;
    e.received_ns = age_ns == NO_TIME ? 0 : NOW - age_ns;
    return e;
}

// A: answer, S: superseded, E: expired, -: not a request.
char letter(verdict v)
{
    switch (v) {
    case verdict::answer:
        return 'A';
    case verdict::superseded:
        return 'S';
    case verdict::expired:
        return 'E';
    case verdict::not_a_request:
        return '-';
    }
    return '?';
}

struct batch_case {
    const char* name;
    std::string requesters;             // one letter a datagram, in arrival order
    std::vector<long long> ages_ns;     // how long each waited, or NO_TIME
    std::string verdicts;
};

const long long FRESH = SECOND / 100;
const long long LIMIT = intake::REQUEST_MAX_WAIT_NS;

const batch_case CASES[] = {
    {"OneRequestAlone", "A", {FRESH}, "A"},
    {"AskedAgainOnlyTheNewest", "AA", {2 * SECOND, FRESH}, "SA"},
    {"ThreeTimesTheLastOne", "AAA", {3 * SECOND, 2 * SECOND, FRESH}, "SSA"},
    {"TwoRequestersInterleaved", "ABAB", {4 * FRESH, 3 * FRESH, 2 * FRESH, FRESH}, "SSAA"},
    {"SameHostOtherPortIsAnotherRequester", "AC", {FRESH, FRESH}, "AA"},
    {"OtherLocalAddressIsAnotherRequester", "AD", {FRESH, FRESH}, "AA"},
    {"NoRequestSupersedesNothing", "A-", {FRESH, FRESH}, "A-"},
    {"WaitedJustTheBound", "A", {LIMIT}, "A"},
    {"WaitedPastTheBound", "A", {LIMIT + 1}, "E"},
    {"NoReceiveTimeNeverExpires", "AB", {NO_TIME, LIMIT + 1}, "AE"},
    {"ReceivedAfterNowIsNoWait", "A", {-5 * SECOND}, "A"},
    {"OldAndSupersededCountsAsSuperseded", "AA", {LIMIT + SECOND, LIMIT + 1}, "SE"},
    {"OldOneBesideFreshOnes", "BAB", {LIMIT + 1, FRESH, FRESH}, "SAA"},
    {"EmptyBatch", "", {}, ""},
};

void PrintTo(const batch_case& c, std::ostream* out) { *out << c.name; }

class SortOutTest : public testing::TestWithParam<batch_case> {};

TEST_P(SortOutTest, VerdictsInArrivalOrder)
{
    const batch_case& c = GetParam();
    ASSERT_EQ(c.requesters.size(), c.ages_ns.size());
    std::vector<intake::entry> entries;
    for (std::size_t i = 0; i < c.requesters.size(); ++i)
        entries.push_back(entry_of(c.requesters[i], c.ages_ns[i]));
    std::vector<verdict> verdicts(entries.size() + 1, verdict::answer);
    intake::sort_out(entries.data(), static_cast<int>(entries.size()), NOW, verdicts.data());
    std::string got;
    for (std::size_t i = 0; i < entries.size(); ++i)
        got += letter(verdicts[i]);
    EXPECT_EQ(got, c.verdicts);
}

INSTANTIATE_TEST_SUITE_P(Table, SortOutTest, testing::ValuesIn(CASES));

// A full batch of one requester: only the last answered, even where a
// shorter scan would stop early.
TEST(SortOut, FullBatchOfOneRequester)
{
    constexpr int N = 64;
    intake::entry entries[N];
    for (int i = 0; i < N; ++i)
        entries[i] = entry_of('A', FRESH);
    verdict verdicts[N];
    intake::sort_out(entries, N, NOW, verdicts);
    for (int i = 0; i < N - 1; ++i)
        EXPECT_EQ(verdicts[i], verdict::superseded) << "entry " << i;
    EXPECT_EQ(verdicts[N - 1], verdict::answer);
}

// The counts: the first drop reported at once, then at most once an
// interval, each report with what was dropped since the one before.
TEST(DropCounts, ReportedAtMostOnceAnInterval)
{
    intake::drop_counts counts;
    EXPECT_FALSE(intake::report_due(counts, 0)) << "nothing dropped, nothing to report";

    const verdict batch[] = {verdict::superseded, verdict::answer, verdict::expired, verdict::superseded,
                             verdict::not_a_request};
    intake::count(counts, batch, 5);
    EXPECT_EQ(counts.superseded, 2);
    EXPECT_EQ(counts.expired, 1);
    const long long first = 7 * SECOND;
    EXPECT_TRUE(intake::report_due(counts, first)) << "the first drops wait for no interval";
    intake::reported(counts, first);
    EXPECT_EQ(counts.superseded + counts.expired, 0);

    intake::count(counts, batch, 1);
    EXPECT_FALSE(intake::report_due(counts, first + intake::REPORT_INTERVAL_NS - 1));
    EXPECT_TRUE(intake::report_due(counts, first + intake::REPORT_INTERVAL_NS));
    EXPECT_EQ(counts.superseded, 1);
    intake::reported(counts, first + intake::REPORT_INTERVAL_NS);
    EXPECT_FALSE(intake::report_due(counts, first + 5 * intake::REPORT_INTERVAL_NS)) << "nothing new dropped";
}

}  // namespace
