// SPDX-License-Identifier: MIT
// The send budget toward each destination: its buckets, its table, and
// sequences of requests as clients and forgers send them, on a driven clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "send_budget.h"

namespace {

constexpr long long SECOND_NS = 1000000000LL;
constexpr long long KIB = 1024;
constexpr std::uint32_t KEY = 0x5eed1234u;

// The configured budget, as the installed server is built with it.
const budget_level CONFIGURED_ADDRESS{CONFIGURED_BUDGET_ADDRESS_RATE * KIB, CONFIGURED_BUDGET_ADDRESS_BURST * KIB};
const budget_level CONFIGURED_PREFIX{CONFIGURED_BUDGET_PREFIX_RATE * KIB, CONFIGURED_BUDGET_PREFIX_BURST * KIB};
const budget_level OFF{0, 0};

// 10.a.b.c in host byte order.
std::uint32_t address(int a, int b, int c)
{
    return 0x0A000000u | static_cast<std::uint32_t>(a) << 16 | static_cast<std::uint32_t>(b) << 8 |
           static_cast<std::uint32_t>(c);
}

// The tables are large for a stack: each case holds its budget on the heap.
struct SendBudget : ::testing::Test {
    std::unique_ptr<send_budget> owned = std::make_unique<send_budget>();
    send_budget& b = *owned;
    void use(const budget_level& per_address, const budget_level& per_prefix)
    {
        reset_send_budget(b, per_address, per_prefix, KEY);
    }
    void SetUp() override { use(CONFIGURED_ADDRESS, CONFIGURED_PREFIX); }
    bool full_answer(std::uint32_t to, long long now_ns)
    {
        return charge_send_budget(b, to, answer_cost_bytes(CHUNK_COUNT), now_ns);
    }
};

TEST(SendBudgetCost, AWholeAnswerIsItsDatagramsWithTheirHeaders)
{
    // 1024 datagrams of 4 + 1024 bytes, each with 20 + 8 bytes of IP and UDP.
    EXPECT_EQ(answer_cost_bytes(CHUNK_COUNT), 1024LL * (1028 + 28));
    EXPECT_EQ(answer_cost_bytes(CHUNK_COUNT), FULL_ANSWER_WIRE_BYTES);
    EXPECT_EQ(FULL_ANSWER_WIRE_BYTES, 1056 * KIB);
}

// A bucket pays up to its burst at once, refuses the rest, and regains its
// rate: the cases differ in the level and in what one charge costs.
TEST(SendBudgetBucket, PaysItsBurstAtOnceThenItsRate)
{
    struct bucket_case {
        const char* name;
        budget_level level;
        long long cost;
        int at_once;           // charges paid at t = 0
        long long regain_ns;   // how long until one more is paid
    };
    const bucket_case CASES[] = {
        {"8 answers, 1 MiB/s", {1024 * KIB, 8 * FULL_ANSWER_WIRE_BYTES}, FULL_ANSWER_WIRE_BYTES, 8, 1031250000},
        {"one answer", {1024 * KIB, FULL_ANSWER_WIRE_BYTES}, FULL_ANSWER_WIRE_BYTES, 1, 1031250000},
        {"a burst not a multiple", {1000, 2500}, 1000, 2, 500000000},
        // An answer's time does not divide evenly: the burst still pays 3.
        {"a fast rate", {1024 * 1024 * KIB, 3 * FULL_ANSWER_WIRE_BYTES}, FULL_ANSWER_WIRE_BYTES, 3, 1007080},
    };
    for (const bucket_case& c : CASES) {
        SCOPED_TRACE(c.name);
        long long full_at = 0;
        const long long start = 5 * SECOND_NS;
        int paid = 0;
        long long after = 0;
        while (paid < 1000 && bucket_can_pay(c.level, full_at, c.cost, start, &after)) {
            full_at = after;
            ++paid;
        }
        EXPECT_EQ(paid, c.at_once);
        EXPECT_FALSE(bucket_can_pay(c.level, full_at, c.cost, start + c.regain_ns - 1, &after));
        EXPECT_TRUE(bucket_can_pay(c.level, full_at, c.cost, start + c.regain_ns, &after));
    }
}

TEST(SendBudgetBucket, HoldsWhatItHasRegainedAndNeverMoreThanItsBurst)
{
    const budget_level level{1000, 5000};
    long long full_at = 0, after = 0;
    ASSERT_TRUE(bucket_can_pay(level, full_at, 5000, 10 * SECOND_NS, &after));
    full_at = after;
    EXPECT_EQ(bucket_bytes(level, full_at, 10 * SECOND_NS), 0);
    EXPECT_EQ(bucket_bytes(level, full_at, 12 * SECOND_NS), 2000);
    EXPECT_EQ(bucket_bytes(level, full_at, 15 * SECOND_NS), 5000);
    EXPECT_EQ(bucket_bytes(level, full_at, 100 * SECOND_NS), 5000);
}

TEST_F(SendBudget, ARefusedAnswerChargesNeitherLevel)
{
    const std::uint32_t to = address(1, 2, 3);
    int paid = 0;
    while (full_answer(to, 0))
        ++paid;
    ASSERT_GT(paid, 0);
    const long long address_bucket = b.address_full_at_ns[budget_address_slot(KEY, to)];
    const long long prefix_bucket = b.prefix_full_at_ns[budget_prefix_slot(KEY, to)];
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(full_answer(to, 0));
    EXPECT_EQ(b.address_full_at_ns[budget_address_slot(KEY, to)], address_bucket);
    EXPECT_EQ(b.prefix_full_at_ns[budget_prefix_slot(KEY, to)], prefix_bucket);
    EXPECT_EQ(b.drops.total, 101);
    // A small answer that the bucket can still pay for passes.
    EXPECT_TRUE(charge_send_budget(b, to, answer_cost_bytes(1), 2 * SECOND_NS));
}

// Which level stops a run of whole answers at one instant: the addresses
// are charged in turn, one answer each, until one is refused.
TEST_F(SendBudget, EachLevelStopsWhatIsAimedAtItAndOnlyThat)
{
    struct level_case {
        const char* name;
        budget_level per_address, per_prefix;
        int addresses;         // 10.0.0.1, 10.0.0.2, ... in one /24
        int answers_at_once;   // paid before the first refusal
    };
    const level_case CASES[] = {
        {"one address, the configured budget", CONFIGURED_ADDRESS, CONFIGURED_PREFIX, 1,
         static_cast<int>(CONFIGURED_ADDRESS.burst_bytes / FULL_ANSWER_WIRE_BYTES)},
        {"a /24, the configured budget", CONFIGURED_ADDRESS, CONFIGURED_PREFIX, 200,
         static_cast<int>(CONFIGURED_PREFIX.burst_bytes / FULL_ANSWER_WIRE_BYTES)},
        {"one address, only the /24 level", OFF, CONFIGURED_PREFIX, 1,
         static_cast<int>(CONFIGURED_PREFIX.burst_bytes / FULL_ANSWER_WIRE_BYTES)},
        {"a /24, only the address level", CONFIGURED_ADDRESS, OFF, 250, -1},
        {"both off", OFF, OFF, 1, -1},
    };
    for (const level_case& c : CASES) {
        SCOPED_TRACE(c.name);
        use(c.per_address, c.per_prefix);
        int paid = 0;
        for (; paid < 2000; ++paid)
            if (!full_answer(address(0, 0, 1 + paid % c.addresses), SECOND_NS))
                break;
        EXPECT_EQ(paid, c.answers_at_once < 0 ? 2000 : c.answers_at_once);
        // Another /24 is untouched (where the /24 level stopped the run).
        if (c.answers_at_once >= 0) {
            EXPECT_TRUE(full_answer(address(0, 1, 1), SECOND_NS));
        }
    }
}

// Two addresses in the same bucket share it: what one draws, the other
// cannot. A collision only makes the limit stricter.
TEST_F(SendBudget, AddressesThatShareABucketShareItsBudget)
{
    use(CONFIGURED_ADDRESS, OFF);
    const std::uint32_t first = address(3, 0, 1);
    std::uint32_t other = 0;
    for (std::uint32_t a = first + 1; other == 0; ++a)
        if (budget_address_slot(KEY, a) == budget_address_slot(KEY, first))
            other = a;
    while (full_answer(first, SECOND_NS)) {
    }
    EXPECT_FALSE(full_answer(other, SECOND_NS));
    // And with another key they are unlikely to meet: the key decides.
    EXPECT_NE(budget_address_slot(KEY ^ 0x80000001u, first), budget_address_slot(KEY ^ 0x80000001u, other));
}

TEST(SendBudgetTable, SpreadsAddressesOverItsBuckets)
{
    // 65536 consecutive addresses (one /16) fill most buckets, as random
    // keys would: about 1 - 1/e of them.
    std::unique_ptr<bool[]> used(new bool[BUDGET_ADDRESS_SLOTS]());
    int distinct = 0;
    for (int i = 0; i < BUDGET_ADDRESS_SLOTS; ++i) {
        const int slot = budget_address_slot(KEY, address(9, i >> 8, i & 0xff));
        ASSERT_GE(slot, 0);
        ASSERT_LT(slot, BUDGET_ADDRESS_SLOTS);
        distinct += used[slot] ? 0 : 1;
        used[slot] = true;
    }
    EXPECT_GT(distinct, BUDGET_ADDRESS_SLOTS * 60 / 100);
    EXPECT_LT(distinct, BUDGET_ADDRESS_SLOTS * 66 / 100);
    // All of one /24 share its bucket at that level; its neighbours do not.
    EXPECT_EQ(budget_prefix_slot(KEY, address(9, 9, 0)), budget_prefix_slot(KEY, address(9, 9, 255)));
    EXPECT_NE(budget_prefix_slot(KEY, address(9, 9, 0)), budget_prefix_slot(KEY, address(9, 10, 0)));
}

// One client never meets the configured budget, whatever its rounds ask
// for: at worst a whole answer every quiet period (at least 1 s), the
// answer itself taking no time, for an hour.
TEST_F(SendBudget, OneClientsRetransmitRoundsNeverMeetIt)
{
    const std::uint32_t client = address(4, 4, 4);
    for (int round = 0; round < 3600; ++round)
        ASSERT_TRUE(full_answer(client, round * SECOND_NS)) << "round " << round;
    EXPECT_EQ(b.drops.total, 0);
}

// Forged "INI"s naming one address, at any rate: it is sent at most the
// burst plus the rate times the time, and the bound is reached.
TEST_F(SendBudget, ForgedRequestsDrawAtMostBurstPlusRateTimesTime)
{
    struct flood_case {
        const char* name;
        int per_second;
        int seconds;
    };
    const flood_case CASES[] = {{"10 a second for 10 s", 10, 10}, {"1000 a second for 20 s", 1000, 20},
                                {"one every 3 s for 60 s", 0, 60}};
    for (const flood_case& c : CASES) {
        SCOPED_TRACE(c.name);
        use(CONFIGURED_ADDRESS, CONFIGURED_PREFIX);
        const std::uint32_t victim = address(5, 5, 5);
        const long long gap_ns = c.per_second > 0 ? SECOND_NS / c.per_second : 3 * SECOND_NS;
        const long long end_ns = c.seconds * SECOND_NS;
        long long sent = 0;
        int requests = 0;
        for (long long t = 0; t < end_ns; t += gap_ns, ++requests)
            if (full_answer(victim, t))
                sent += FULL_ANSWER_WIRE_BYTES;
        const long long bound = CONFIGURED_ADDRESS.burst_bytes + CONFIGURED_ADDRESS.rate_bytes_per_s * c.seconds;
        EXPECT_LE(sent, bound);
        const long long unlimited = static_cast<long long>(requests) * FULL_ANSWER_WIRE_BYTES;
        EXPECT_GE(sent, std::min(unlimited, bound - 2 * FULL_ANSWER_WIRE_BYTES));
    }
}

// A flood of forged requests naming 4096 addresses of one /16, 1000 a
// second for 20 s: each of its 16 /24s receives at most its budget, and real
// clients elsewhere are not stopped, except where one shares an address
// bucket with a forged address (a few per cent of the table).
TEST_F(SendBudget, AFloodOverA16StaysWithinEachOfItsBudgetsAndSparesOthers)
{
    constexpr int SOURCES = 4096;
    constexpr int SECONDS = 20;
    constexpr int PREFIXES = SOURCES / 256;
    long long per_prefix[PREFIXES] = {};
    for (int i = 0; i < SOURCES * 5; ++i) {
        const long long t = static_cast<long long>(i) * SECOND_NS * SECONDS / (SOURCES * 5);
        const int source = (i * 2654435761u) % SOURCES;  // every source in turn, scattered
        if (full_answer(address(7, source >> 8, source & 0xff), t))
            per_prefix[source >> 8] += FULL_ANSWER_WIRE_BYTES;
    }
    const long long prefix_bound = CONFIGURED_PREFIX.burst_bytes + CONFIGURED_PREFIX.rate_bytes_per_s * SECONDS;
    for (int p = 0; p < PREFIXES; ++p) {
        EXPECT_LE(per_prefix[p], prefix_bound) << "10.7." << p << ".0/24";
        EXPECT_GT(per_prefix[p], prefix_bound / 2) << "10.7." << p << ".0/24";
    }
    int stopped = 0;
    constexpr int CLIENTS = 1000;
    for (int c = 0; c < CLIENTS; ++c)
        stopped += full_answer(address(8 + (c >> 8), c & 0xff, 1), SECONDS * SECOND_NS) ? 0 : 1;
    EXPECT_LT(stopped, CLIENTS * 10 / 100);
}

// 20 clients behind one address start at once, each asking again every
// quiet period (5 s) until it is answered: all are, the first 8 at once,
// and the rounds each needs are what the README states.
TEST_F(SendBudget, TwentyClientsBehindOneAddressAreAllServedInFourRounds)
{
    constexpr int CLIENTS = 20;
    const std::uint32_t shared = address(6, 6, 6);
    int rounds[CLIENTS] = {};
    bool served[CLIENTS] = {};
    int left = CLIENTS;
    for (int round = 1; left > 0 && round <= 10; ++round)
        for (int c = 0; c < CLIENTS; ++c)
            if (!served[c] && full_answer(shared, (round - 1) * 5 * SECOND_NS + c)) {
                served[c] = true;
                rounds[c] = round;
                --left;
            }
    EXPECT_EQ(left, 0);
    int first_round = 0, worst = 0;
    for (int c = 0; c < CLIENTS; ++c) {
        first_round += rounds[c] == 1;
        worst = rounds[c] > worst ? rounds[c] : worst;
    }
    EXPECT_EQ(first_round, 8);
    EXPECT_EQ(worst, 4);
}

TEST(SendBudgetReport, AtMostOneLineAMinute)
{
    budget_drops drops;
    EXPECT_FALSE(budget_report_due(drops, 0));
    drops.unreported = drops.total = 1;
    EXPECT_TRUE(budget_report_due(drops, 5 * SECOND_NS));
    budget_reported(drops, 5 * SECOND_NS);
    EXPECT_EQ(drops.unreported, 0);
    drops.unreported = 7;
    EXPECT_FALSE(budget_report_due(drops, 5 * SECOND_NS + DROP_REPORT_INTERVAL_NS - 1));
    EXPECT_TRUE(budget_report_due(drops, 5 * SECOND_NS + DROP_REPORT_INTERVAL_NS));
    drops.unreported = 0;
    EXPECT_FALSE(budget_report_due(drops, 500 * SECOND_NS));
}

}  // namespace
