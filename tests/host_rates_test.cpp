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

// A full table makes room by dropping the host set longest ago; a host set
// again since is not that one.
TEST_F(HostRates, FullTableDropsTheLeastRecentlySet)
{
    for (int i = 0; i < HOST_RATE_SLOTS; ++i)
        remember_rate(t, host(i), 1000 + i, i * 1000LL);
    remember_rate(t, host(0), 555, HOST_RATE_SLOTS * 1000LL);

    const long long now = (HOST_RATE_SLOTS + 1) * 1000LL;
    remember_rate(t, host(HOST_RATE_SLOTS), 777, now);
    EXPECT_EQ(remembered_rate_kbit(t, host(HOST_RATE_SLOTS), now), 777);
    EXPECT_EQ(remembered_rate_kbit(t, host(1), now), 0) << "the least recently set host stays";
    EXPECT_EQ(remembered_rate_kbit(t, host(0), now), 555);
    for (int i = 2; i < HOST_RATE_SLOTS; ++i)
        ASSERT_EQ(remembered_rate_kbit(t, host(i), now), 1000 + i) << "host " << i;

    // The next newcomer drops the next oldest.
    remember_rate(t, host(HOST_RATE_SLOTS + 1), 888, now + 1);
    EXPECT_EQ(remembered_rate_kbit(t, host(2), now + 1), 0);
    EXPECT_EQ(remembered_rate_kbit(t, host(3), now + 1), 1003);
}

// A forgotten host's slot is taken before any live rate is dropped, though
// it was set more recently than all of them.
TEST_F(HostRates, FreedSlotIsTakenBeforeAnyLiveRate)
{
    for (int i = 0; i < HOST_RATE_SLOTS; ++i)
        remember_rate(t, host(i), 1000 + i, i * 1000LL);
    const long long now = (HOST_RATE_SLOTS + 10) * 1000LL;
    remember_rate(t, host(5), 0, now);
    remember_rate(t, host(HOST_RATE_SLOTS), 777, now + 1);
    EXPECT_EQ(remembered_rate_kbit(t, host(HOST_RATE_SLOTS), now + 1), 777);
    for (int i = 0; i < HOST_RATE_SLOTS; ++i) {
        if (i == 5)
            continue;
        ASSERT_EQ(remembered_rate_kbit(t, host(i), now + 1), 1000 + i) << "host " << i;
    }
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
