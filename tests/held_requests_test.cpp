// SPDX-License-Identifier: MIT
// The paced server's held requests (every slot sending) and its slot quotas
// per host and per /24.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "held_requests.h"

namespace {

// 10.a.b.c:port, in network byte order as the socket calls give them.
requester_key requester(int a, int b, int c, int port)
{
    return requester_key{htonl(0x0A000000u | static_cast<std::uint32_t>(a) << 16 | static_cast<std::uint32_t>(b) << 8 |
                               static_cast<std::uint32_t>(c)),
                         htons(static_cast<std::uint16_t>(port)), htonl(0x7f000001u)};
}

std::vector<unsigned char> asking_for(const std::vector<int>& chunks)
{
    std::vector<unsigned char> table(REQUEST_TABLE_SIZE, ENTRY_RECEIVED);
    table[0] = ENTRY_MISSING;
    for (int k : chunks)
        table[k] = ENTRY_MISSING;
    return table;
}

TEST(HeldRequests, OldestFirstANewerRequestKeepsItsRequestersTurn)
{
    auto h = std::make_unique<held_requests>();
    const auto answers = std::make_unique<answer_table>();
    const auto first_table = asking_for({3, 1024});
    const auto newer_table = asking_for({7, 9, 1024});
    ASSERT_TRUE(hold_request(*h, *answers, requester(0, 0, 1, 5000), first_table.data()));
    ASSERT_TRUE(hold_request(*h, *answers, requester(0, 0, 2, 5000), nullptr));
    // The same address, another port: another requester.
    ASSERT_TRUE(hold_request(*h, *answers, requester(0, 0, 1, 5001), nullptr));
    ASSERT_TRUE(hold_request(*h, *answers, requester(0, 0, 1, 5000), newer_table.data()));
    EXPECT_EQ(h->count, 3);

    held_request r;
    ASSERT_TRUE(take_held_request(*h, *answers, &r));
    EXPECT_TRUE(same_requester(r.from, requester(0, 0, 1, 5000)));
    EXPECT_FALSE(r.initial);
    std::vector<unsigned char> table(REQUEST_TABLE_SIZE);
    held_request_table(r, table.data());
    EXPECT_EQ(list_requested_chunks(table.data(), std::vector<int>(CHUNK_COUNT).data()), 3);
    EXPECT_TRUE(table == newer_table) << "the newer table replaces the older";
    ASSERT_TRUE(take_held_request(*h, *answers, &r));
    EXPECT_TRUE(same_requester(r.from, requester(0, 0, 2, 5000)));
    EXPECT_TRUE(r.initial);
    ASSERT_TRUE(take_held_request(*h, *answers, &r));
    EXPECT_TRUE(same_requester(r.from, requester(0, 0, 1, 5001)));
    EXPECT_FALSE(take_held_request(*h, *answers, &r));
}

TEST(HeldRequests, AFullRingDropsNewRequestersButStillTakesANewerRequest)
{
    auto h = std::make_unique<held_requests>();
    const auto answers = std::make_unique<answer_table>();
    for (int n = 0; n < HELD_REQUESTS; ++n)
        ASSERT_TRUE(hold_request(*h, *answers, requester(1, n >> 8, n & 0xff, 6000), nullptr)) << n;
    EXPECT_FALSE(hold_request(*h, *answers, requester(2, 0, 1, 6000), nullptr));
    const auto table = asking_for({5, 1024});
    EXPECT_TRUE(hold_request(*h, *answers, requester(1, 0, 7, 6000), table.data()));
    EXPECT_EQ(h->count, HELD_REQUESTS);
    // The ring wraps: taking one makes room for one at its end.
    held_request r;
    ASSERT_TRUE(take_held_request(*h, *answers, &r));
    EXPECT_TRUE(hold_request(*h, *answers, requester(2, 0, 1, 6000), nullptr));
    int taken = 0;
    while (take_held_request(*h, *answers, &r))
        ++taken;
    EXPECT_EQ(taken, HELD_REQUESTS);
    EXPECT_TRUE(same_requester(r.from, requester(2, 0, 1, 6000)));
}

// With the table full of answers to one /24 (a flood's), a request from
// another /24 is taken first when a slot frees, and makes room for itself
// in a full ring; the flood's requests then go oldest first.
TEST(HeldRequests, APrefixHoldingFewerSlotsGoesFirst)
{
    auto h = std::make_unique<held_requests>();
    auto answers = std::make_unique<answer_table>();
    for (int n = 0; n < 100; ++n) {
        const requester_key to = requester(5, 0, n, 7000);
        start_answer(*answers, n, to, nullptr, 1000, 0);
    }
    for (int n = 0; n < HELD_REQUESTS; ++n)
        ASSERT_TRUE(hold_request(*h, *answers, requester(5, 0, n % 250, 8000 + n / 250), nullptr));
    // The ring is full: a client of another /24 takes the newest flood
    // request's place; another flood request is dropped.
    EXPECT_FALSE(hold_request(*h, *answers, requester(5, 0, 1, 9999), nullptr));
    ASSERT_TRUE(hold_request(*h, *answers, requester(6, 0, 1, 4000), nullptr));
    EXPECT_EQ(h->count, HELD_REQUESTS);
    held_request r;
    ASSERT_TRUE(take_held_request(*h, *answers, &r));
    EXPECT_TRUE(same_requester(r.from, requester(6, 0, 1, 4000)));
    ASSERT_TRUE(take_held_request(*h, *answers, &r));
    EXPECT_TRUE(same_requester(r.from, requester(5, 0, 0, 8000))) << "then the oldest";
    ASSERT_TRUE(take_held_request(*h, *answers, &r));
    EXPECT_TRUE(same_requester(r.from, requester(5, 0, 1, 8000)));
}

// With every slot sending, a request from a /24 holding fewer slots takes
// one from the /24 holding the most (its newest answer), while that /24
// holds two more; among equals nothing is taken.
TEST(SlotTakeOver, TheMostCrowdedPrefixGivesWay)
{
    auto t = std::make_unique<answer_table>();
    for (int n = 0; n < ANSWER_SLOTS; ++n) {
        // 150 answers to 10.7.1.x, then one to each of 106 other /24s.
        const requester_key to = n < 150 ? requester(7, 1, n, 7000) : requester(7, 2 + n - 150, 1, 7000);
        start_answer(*t, n, to, nullptr, 1000, n);
    }
    ASSERT_EQ(slot_for_requester(*t, requester(8, 0, 1, 7000)), -1);
    EXPECT_EQ(slot_to_take_over(*t, requester(8, 0, 1, 7000).address), 149) << "the newest of 10.7.1.0/24";
    EXPECT_EQ(slot_to_take_over(*t, requester(7, 2, 1, 7001).address), 149) << "from a /24 holding one";
    EXPECT_EQ(slot_to_take_over(*t, requester(7, 1, 200, 7000).address), -1) << "from the crowded /24 itself";
    cut_answer(*t, 149);
    EXPECT_EQ(t->sending, ANSWER_SLOTS - 1);
    EXPECT_EQ(slot_for_requester(*t, requester(8, 0, 1, 7000)), 149);

    // Every /24 holding one slot: nothing to take.
    auto even = std::make_unique<answer_table>();
    for (int n = 0; n < ANSWER_SLOTS; ++n)
        start_answer(*even, n, requester(9, n, 1, 7000), nullptr, 1000, n);
    EXPECT_EQ(slot_to_take_over(*even, requester(8, 0, 1, 7000).address), -1);
}

// Answers to one host, then to one /24, fill their quotas and no more;
// another /24 still has room; an ended answer gives its slot's quota back.
TEST(SlotQuota, OneHostOrOneSlash24NeverHoldsEverySlot)
{
    struct quota_case {
        const char* name;
        bool one_host;  // every answer to 10.3.0.1 (other ports), else across 10.3.0.x
        int quota;
    };
    const quota_case CASES[] = {{"one host", true, SLOT_QUOTA_PER_HOST}, {"one /24", false, SLOT_QUOTA_PER_PREFIX}};
    for (const quota_case& c : CASES) {
        SCOPED_TRACE(c.name);
        auto t = std::make_unique<answer_table>();
        int started = 0;
        for (int n = 0; n < ANSWER_SLOTS; ++n) {
            const requester_key to = c.one_host ? requester(3, 0, 1, 7000 + n) : requester(3, 0, n, 7000);
            if (!within_slot_quota(*t, to.address))
                break;
            const int i = slot_for_requester(*t, to);
            ASSERT_GE(i, 0);
            start_answer(*t, i, to, nullptr, 1000, 0);
            ++started;
        }
        EXPECT_EQ(started, c.quota);
        EXPECT_TRUE(within_slot_quota(*t, requester(4, 0, 1, 7000).address));
        // One answer ends: one more may start.
        int chunks[CHUNK_COUNT];
        while (t->slots[0].state == answer_state::sending) {
            const int n = take_burst(t->slots[0], CHUNK_COUNT, chunks);
            burst_sent(*t, 0, n * static_cast<long long>(FULL_PACKET_BYTES), 0, 0);
        }
        const requester_key next = c.one_host ? requester(3, 0, 1, 9000) : requester(3, 0, 255, 9000);
        EXPECT_TRUE(within_slot_quota(*t, next.address));
        EXPECT_EQ(t->sending, c.quota - 1);
    }
}

// A request whose host holds its quota of slots waits in the ring, not
// dropped, while free slots go to others; it is taken once one of its
// host's answers ends.
TEST(SlotQuota, ARequestOverItsHostsQuotaWaitsForOneOfItsAnswersToEnd)
{
    auto h = std::make_unique<held_requests>();
    auto t = std::make_unique<answer_table>();
    for (int n = 0; n < SLOT_QUOTA_PER_HOST; ++n)
        start_answer(*t, n, requester(3, 0, 1, 7000 + n), nullptr, 1000, 0);
    ASSERT_TRUE(room_for_request(*t));
    const requester_key waiting = requester(3, 0, 1, 9000);
    ASSERT_FALSE(within_slot_quota(*t, waiting.address));
    ASSERT_TRUE(hold_request(*h, *t, waiting, nullptr));
    ASSERT_TRUE(hold_request(*h, *t, requester(4, 0, 1, 9000), nullptr));
    held_request r;
    ASSERT_TRUE(take_held_request(*h, *t, &r));
    EXPECT_TRUE(same_requester(r.from, requester(4, 0, 1, 9000))) << "another host's request goes past it";
    EXPECT_FALSE(take_held_request(*h, *t, &r)) << "its host still holds its quota";
    EXPECT_EQ(h->count, 1);
    int chunks[CHUNK_COUNT];
    while (t->slots[0].state == answer_state::sending) {
        const int n = take_burst(t->slots[0], CHUNK_COUNT, chunks);
        burst_sent(*t, 0, n * static_cast<long long>(FULL_PACKET_BYTES), 0, 0);
    }
    ASSERT_TRUE(take_held_request(*h, *t, &r));
    EXPECT_TRUE(same_requester(r.from, waiting));
}

}  // namespace
