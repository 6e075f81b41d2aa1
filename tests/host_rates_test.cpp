// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "host_rates.h"

namespace {

constexpr long long SECOND_NS = 1000000000LL;

// Hosts 10.0.x.y, one per index.
std::uint32_t host(int index)
{
    return 0x0A000000u + static_cast<std::uint32_t>(index) + 1;
}

int slots_holding(const host_rate_table& t, std::uint32_t h)
{
    int n = 0;
    for (int i = 0; i < HOST_RATE_SLOTS; ++i)
        n += t.rate_kbit[i] != 0 && t.host[i] == h;
    return n;
}

// The table is large for a stack: each case holds one on the heap, every
// slot free, as the server holds its own.
struct HostRates : ::testing::Test {
    std::unique_ptr<host_rate_table> table = std::make_unique<host_rate_table>();
    host_rate_table& t = *table;
    void SetUp() override { clear_host_rates(t); }
};

TEST_F(HostRates, RemembersPerHostUntilItExpires)
{
    EXPECT_EQ(remembered_rate_kbit(t, host(0), 0), 0);
    remember_rate(t, host(0), 18000, 5 * SECOND_NS);
    remember_rate(t, host(1), 90000, 6 * SECOND_NS);
    EXPECT_EQ(remembered_rate_kbit(t, host(0), 5 * SECOND_NS), 18000);
    EXPECT_EQ(remembered_rate_kbit(t, host(1), 6 * SECOND_NS), 90000);
    EXPECT_EQ(remembered_rate_kbit(t, host(2), 6 * SECOND_NS), 0);
    // The host's address 0.0.0.0 is a host like any other, not a free slot.
    remember_rate(t, 0, 5000, 6 * SECOND_NS);
    EXPECT_EQ(remembered_rate_kbit(t, 0, 6 * SECOND_NS), 5000);

    const long long last_live = 5 * SECOND_NS + HOST_RATE_TTL_NS - 1;
    EXPECT_EQ(remembered_rate_kbit(t, host(0), last_live), 18000);
    EXPECT_EQ(remembered_rate_kbit(t, host(0), last_live + 1), 0);
    EXPECT_EQ(remembered_rate_kbit(t, host(1), last_live + 1), 90000);
}

// A new rate for a known host replaces its old one in the same slot, and
// restarts its time to live.
TEST_F(HostRates, UpdateInPlaceRestartsTheTimeToLive)
{
    remember_rate(t, host(7), 1000000, 0);
    remember_rate(t, host(7), 18000, 400 * SECOND_NS);
    EXPECT_EQ(slots_holding(t, host(7)), 1);
    EXPECT_EQ(remembered_rate_kbit(t, host(7), 400 * SECOND_NS), 18000);
    EXPECT_EQ(remembered_rate_kbit(t, host(7), 900 * SECOND_NS), 18000);
    EXPECT_EQ(remembered_rate_kbit(t, host(7), 1000 * SECOND_NS), 0);

    // An expired rate is set again in place too.
    remember_rate(t, host(7), 19800, 2000 * SECOND_NS);
    EXPECT_EQ(slots_holding(t, host(7)), 1);
    EXPECT_EQ(remembered_rate_kbit(t, host(7), 2000 * SECOND_NS), 19800);

    // A rate of 0 or less forgets the host.
    for (long forget : {0L, -1L}) {
        remember_rate(t, host(7), 19800, 2000 * SECOND_NS);
        remember_rate(t, host(7), forget, 2001 * SECOND_NS);
        EXPECT_EQ(slots_holding(t, host(7)), 0) << forget;
        EXPECT_EQ(remembered_rate_kbit(t, host(7), 2001 * SECOND_NS), 0) << forget;
    }
}

// A host's floor is kept with its rate and goes with it: when the rate
// expires, is forgotten, or is set without a floor.
TEST_F(HostRates, TheFloorGoesWithTheRate)
{
    const host_floor lowered{18000, 4500, 40001};
    remember_rate(t, host(3), 4500, SECOND_NS, &lowered);
    const host_floor kept = remembered_floor(t, host(3), 2 * SECOND_NS);
    EXPECT_EQ(kept.floor_kbit, 18000);
    EXPECT_EQ(kept.lowered_kbit, 4500);
    EXPECT_EQ(kept.lowered_port, 40001);
    EXPECT_EQ(remembered_floor(t, host(4), 2 * SECOND_NS).floor_kbit, 0) << "a host not remembered";
    EXPECT_EQ(remembered_floor(t, host(3), SECOND_NS + HOST_RATE_TTL_NS).floor_kbit, 0) << "expired";

    // Set again after it expired, or set without one: the default.
    remember_rate(t, host(3), 5000, 2 * SECOND_NS + HOST_RATE_TTL_NS);
    EXPECT_EQ(remembered_floor(t, host(3), 2 * SECOND_NS + HOST_RATE_TTL_NS).floor_kbit, 0);
    remember_rate(t, host(3), 4500, 3 * SECOND_NS + HOST_RATE_TTL_NS, &lowered);
    remember_rate(t, host(3), 0, 3 * SECOND_NS + HOST_RATE_TTL_NS);
    EXPECT_EQ(remembered_floor(t, host(3), 3 * SECOND_NS + HOST_RATE_TTL_NS).lowered_kbit, 0) << "forgotten";
}

// WAYS + 1 hosts whose rates share one set of the table.
std::vector<std::uint32_t> hosts_of_one_set(const host_rate_table& t)
{
    std::vector<std::uint32_t> found{host(0)};
    for (int i = 1; static_cast<int>(found.size()) <= HOST_RATE_WAYS; ++i)
        if (host_rate_set(t, host(i)) == host_rate_set(t, host(0)))
            found.push_back(host(i));
    return found;
}

// A set whose slots all hold live rates keeps them: a newcomer is not
// remembered, however recently it asks, until one of them expires or is
// forgotten, whose slot it then takes.
TEST_F(HostRates, AFullSetKeepsItsLiveRates)
{
    const std::vector<std::uint32_t> set = hosts_of_one_set(t);
    const std::uint32_t newcomer = set.back();
    for (int i = 0; i < HOST_RATE_WAYS; ++i)
        ASSERT_TRUE(remember_rate(t, set[i], 1000 + i, i * SECOND_NS));
    EXPECT_FALSE(remember_rate(t, newcomer, 777, 100 * SECOND_NS));
    EXPECT_EQ(remembered_rate_kbit(t, newcomer, 100 * SECOND_NS), 0);
    for (int i = 0; i < HOST_RATE_WAYS; ++i)
        EXPECT_EQ(remembered_rate_kbit(t, set[i], 100 * SECOND_NS), 1000 + i) << "host " << i;

    // The first one set expires first; the newcomer takes its slot.
    const long long expired = HOST_RATE_TTL_NS;
    EXPECT_TRUE(remember_rate(t, newcomer, 777, expired));
    EXPECT_EQ(remembered_rate_kbit(t, newcomer, expired), 777);
    EXPECT_EQ(remembered_rate_kbit(t, set[0], expired), 0);
    for (int i = 1; i < HOST_RATE_WAYS; ++i)
        EXPECT_EQ(remembered_rate_kbit(t, set[i], expired), 1000 + i) << "host " << i;

    // A forgotten host's slot is free at once.
    remember_rate(t, set[2], 0, expired + 1);
    EXPECT_TRUE(remember_rate(t, set[0], 555, expired + 2));
    EXPECT_EQ(remembered_rate_kbit(t, set[0], expired + 2), 555);
    EXPECT_EQ(remembered_rate_kbit(t, set[2], expired + 2), 0);
}

// Rates learned for 1000 hosts stay while 100000 other hosts ask to be
// remembered, as a flood of forged sources would; the newcomers fill what
// is free and nothing more.
TEST_F(HostRates, AFloodOfNewHostsLeavesLearnedRatesInPlace)
{
    constexpr int LEARNED = 1000;
    int kept = 0;
    for (int i = 0; i < LEARNED; ++i)
        kept += remember_rate(t, host(i), 5000 + i, SECOND_NS) ? 1 : 0;
    // With 4 slots a set, 1000 hosts in 1024 sets fit but for a handful.
    EXPECT_GT(kept, LEARNED * 99 / 100);
    int newcomers = 0;
    for (int i = 0; i < 100000; ++i)
        newcomers += remember_rate(t, 0xC0000000u + static_cast<std::uint32_t>(i), 100, 2 * SECOND_NS) ? 1 : 0;
    EXPECT_EQ(newcomers, HOST_RATE_SLOTS - kept);
    int still = 0;
    for (int i = 0; i < LEARNED; ++i)
        still += remembered_rate_kbit(t, host(i), 3 * SECOND_NS) == 5000 + i ? 1 : 0;
    EXPECT_EQ(still, kept);
}

// The key decides where a host's rate goes: other keys, other sets.
TEST_F(HostRates, TheKeyDecidesTheSets)
{
    auto keyed = std::make_unique<host_rate_table>();
    clear_host_rates(*keyed, 0x12345678u);
    int differ = 0;
    for (int i = 0; i < 100; ++i)
        differ += host_rate_set(*keyed, host(i)) != host_rate_set(t, host(i)) ? 1 : 0;
    EXPECT_GT(differ, 90);
}

TEST(HostRatesFirstAnswer, StartRateOrAtMostTenPercentAboveTheRemembered)
{
    struct row {
        long remembered, start, expected;
    };
    const std::vector<row> rows = {
        {0, 1000000, 1000000},     // nothing remembered
        {18000, 1000000, 19800},   // a learned rate grows back by 10 %
        {100, 1000000, 110},       // from the lowest learned rate
        {950000, 1000000, 1000000}, // never above the start rate
        {1000000, 1000000, 1000000},
        {5000, 100, 100},          // a start rate below the remembered one bounds it
    };
    for (const row& r : rows)
        EXPECT_EQ(first_answer_rate_kbit(r.remembered, r.start), r.expected)
            << "remembered " << r.remembered << ", start " << r.start;
}

} // namespace
