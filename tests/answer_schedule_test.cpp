// SPDX-License-Identifier: MIT
// The paced server's scheduling decisions on a clock the test drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "answer_schedule.h"
#include "request_table.h"

namespace {

constexpr long long MS = 1000000;
constexpr long long SECOND = 1000 * MS;

requester_key requester(std::uint32_t address, std::uint16_t port) { return {address, port, 0x0100007f}; }

// The table is large (every slot holds a chunk set); tests keep it off the
// stack.
std::unique_ptr<answer_table> empty_table() { return std::make_unique<answer_table>(); }

// The table the server reads from a retransmit request that marks every
// chunk received but those listed (and the last, which it has no entry for).
std::vector<unsigned char> asking_for(const std::vector<int>& chunks)
{
    std::vector<unsigned char> request(RETRANSMIT_REQUEST_SIZE, ENTRY_RECEIVED);
    std::copy(RETRANSMIT_TAG, RETRANSMIT_TAG + TAG_SIZE, request.begin());
    request[TAG_SIZE] = 0;
    for (int k : chunks)
        request[REQUEST_TABLE_OFFSET + k] = ENTRY_MISSING;
    std::vector<unsigned char> table(REQUEST_TABLE_SIZE);
    copy_request_table(request.data(), request.size(), table.data());
    return table;
}

// Sends the whole answer in slot i as the loop would, each burst leaving
// `late_ns(burst index)` after it was due, and returns the departure times.
template <typename Lateness>
std::vector<long long> run_answer(answer_table& t, int i, Lateness late_ns)
{
    std::vector<long long> departures;
    int chunks[CHUNK_COUNT];
    const int limit = burst_datagrams(t.slots[i].rate_kbit);
    while (t.slots[i].state == answer_state::sending) {
        const int n = take_burst(t.slots[i], limit, chunks);
        const long long sent = t.slots[i].next_departure_ns + late_ns(static_cast<int>(departures.size()));
        departures.push_back(sent);
        burst_sent(t, i, static_cast<long long>(n) * FULL_PACKET_BYTES, sent, sent);
    }
    return departures;
}

TEST(AnswerSchedule, BurstsAreEightUntilTheyWouldComeCloserThanAMillisecond)
{
    struct row {
        long rate_kbit;
        int datagrams;
    };
    // 8 full packets are 67584 bits: a millisecond's worth at 67584 kbit/s.
    const std::vector<row> rows = {
        {100, 8}, {18000, 8}, {67584, 8}, {67585, 9}, {100000, 12}, {1000000, 119},
        // 256 packets take a millisecond at 2162688 kbit/s; above, bursts
        // stay 256 so that every answer has several.
        {2162688, PACE_BURST_MAX}, {2162689, PACE_BURST_MAX}, {100000000, PACE_BURST_MAX},
    };
    for (const row& r : rows)
        EXPECT_EQ(burst_datagrams(r.rate_kbit), r.datagrams) << r.rate_kbit << " kbit/s";

    // Above the PACE_BURST range: the smallest burst a millisecond or more
    // long at the rate, for every rate up to where a burst is PACE_BURST_MAX.
    for (long rate = 67585; rate <= 2162688; rate += 9973) {
        const int n = burst_datagrams(rate);
        ASSERT_GE(wire_nanoseconds(n * static_cast<long long>(FULL_PACKET_BYTES), rate), MIN_BURST_GAP_NS) << rate;
        ASSERT_LT(wire_nanoseconds((n - 1) * static_cast<long long>(FULL_PACKET_BYTES), rate), MIN_BURST_GAP_NS) << rate;
    }
}

// On time, a full answer's bursts leave exactly one burst's wire time apart,
// counted from its start, and the rate it achieved is the rate it was given.
TEST(AnswerSchedule, OnTimeBurstsKeepTheRateExactly)
{
    for (long rate : {18000L, 100000L, 1000000L}) {
        auto t = empty_table();
        const long long start = 7 * SECOND;
        start_answer(*t, 0, requester(1, 1), nullptr, rate, start);
        const std::vector<long long> d = run_answer(*t, 0, [](int) { return 0LL; });
        const long long burst_bytes = burst_datagrams(rate) * static_cast<long long>(FULL_PACKET_BYTES);
        ASSERT_EQ(d.size(), static_cast<std::size_t>((CHUNK_COUNT + burst_datagrams(rate) - 1) / burst_datagrams(rate)));
        for (std::size_t b = 0; b < d.size(); ++b)
            ASSERT_EQ(d[b], start + wire_nanoseconds(static_cast<long long>(b) * burst_bytes, rate)) << rate << " burst " << b;
        EXPECT_NEAR(achieved_kbit(t->slots[0]), rate, rate * 1e-4) << rate;
        EXPECT_EQ(t->slots[0].state, answer_state::finished);
        EXPECT_EQ(t->sending, 0);
    }
}

// A first burst sent late, the rest on time, does not make the answer look
// faster than its rate: it is timed from when its first burst was due. And
// at every rate a build may set, a whole answer leaves in several bursts and
// so shows a rate.
TEST(AnswerSchedule, TheAchievedRateIsTimedFromTheSchedulesOriginAtEveryRate)
{
    for (long rate : {1000000L, 8650752L, 100000000L}) {
        auto t = empty_table();
        start_answer(*t, 0, requester(1, 1), nullptr, rate, 7 * SECOND);
        // Late by half the answer's wire time: less than the rest needs.
        const long long late = wire_nanoseconds(CHUNK_COUNT / 2 * static_cast<long long>(FULL_PACKET_BYTES), rate) / 2;
        const std::vector<long long> d = run_answer(*t, 0, [late](int b) { return b == 0 ? late : 0LL; });
        EXPECT_GE(d.size(), 4u) << rate;
        EXPECT_GT(achieved_kbit(t->slots[0]), 0) << rate;
        // (Whole nanoseconds round a burst's wire time: a ten-thousandth.)
        EXPECT_LE(achieved_kbit(t->slots[0]), rate + rate / 10000) << rate;
    }
}

// A wake-up late by less than a burst is made up by the next one; one later
// than that is made up by a single burst sent at once, never by a run.
TEST(AnswerSchedule, LatenessIsMadeUpByAtMostOneBurst)
{
    const long rate = 18000;
    const long long burst_bytes = PACE_BURST * static_cast<long long>(FULL_PACKET_BYTES);
    const long long burst_ns = wire_nanoseconds(burst_bytes, rate);  // 3.75 ms

    struct row {
        long long late_ns;      // how late burst 10 leaves
        long long next_gap_ns;  // from it to burst 11's due time
        long long gap_after_ns; // from burst 11's to burst 12's
    };
    const std::vector<row> rows = {
        {0, burst_ns, burst_ns},
        {burst_ns / 2, burst_ns - burst_ns / 2, burst_ns},
        {burst_ns, 0, burst_ns},
        {3 * burst_ns, 0, burst_ns},
        {2 * SECOND, 0, burst_ns},
    };
    for (const row& r : rows) {
        auto t = empty_table();
        start_answer(*t, 0, requester(1, 1), nullptr, rate, 0);
        int chunks[CHUNK_COUNT];
        std::vector<long long> due;
        long long sent10 = 0;
        for (int b = 0; b < 13; ++b) {
            due.push_back(t->slots[0].next_departure_ns);
            const int n = take_burst(t->slots[0], PACE_BURST, chunks);
            long long sent = due.back() + (b == 10 ? r.late_ns : 0);
            if (b == 10)
                sent10 = sent;
            // Bursts after a late one leave when due or, if that is in the
            // past, at once, as the loop sends them.
            if (b > 10 && sent < sent10)
                sent = sent10;
            burst_sent(*t, 0, n * static_cast<long long>(FULL_PACKET_BYTES), sent, sent);
        }
        // Within a nanosecond: due times are whole nanoseconds from the start.
        EXPECT_NEAR(due[11] - sent10, r.next_gap_ns, 1) << "burst 10 late by " << r.late_ns << " ns";
        EXPECT_NEAR(due[12] - (due[11] > sent10 ? due[11] : sent10), r.gap_after_ns, 1)
            << "burst 10 late by " << r.late_ns << " ns";
    }
}

// Every burst late by more than its own wire time (a machine that cannot keep
// up): the answer then goes at what the machine manages, never faster than
// the rate between any two bursts.
TEST(AnswerSchedule, ALateMachineNeverSendsARunOfBursts)
{
    auto t = empty_table();
    const long rate = 100000;
    start_answer(*t, 0, requester(1, 1), nullptr, rate, 0);
    const std::vector<long long> d = run_answer(*t, 0, [](int b) { return b % 3 == 0 ? 5 * MS : 0LL; });
    const long long burst_ns = wire_nanoseconds(burst_datagrams(rate) * static_cast<long long>(FULL_PACKET_BYTES), rate);
    for (std::size_t b = 2; b < d.size(); ++b)
        ASSERT_GE(d[b] - d[b - 2], burst_ns) << "bursts " << b - 2 << " to " << b << " left back to back";
}

// A send held up midway: the burst was due and began on time, but the
// machine stopped the server in the middle of it. Its lateness shows only
// when the send is done, and is made up by at most one burst: the burst
// after it may follow at once, the one after that not before a burst's time
// past the end of the held-up one.
TEST(AnswerSchedule, ASendHeldUpMidwayIsMadeUpByOneBurstOnly)
{
    const long rate = 18000;
    const long long burst_bytes = PACE_BURST * static_cast<long long>(FULL_PACKET_BYTES);
    const long long burst_ns = wire_nanoseconds(burst_bytes, rate);
    for (long long held : {0LL, burst_ns / 2, burst_ns, 19 * burst_ns / 10, 5 * burst_ns, 2 * SECOND}) {
        auto t = empty_table();
        start_answer(*t, 0, requester(1, 1), nullptr, rate, 0);
        int chunks[CHUNK_COUNT];
        for (int b = 0; b < 3; ++b) {
            take_burst(t->slots[0], PACE_BURST, chunks);
            burst_sent(*t, 0, burst_bytes, t->slots[0].next_departure_ns, t->slots[0].next_departure_ns);
        }
        const long long due = t->slots[0].next_departure_ns;
        take_burst(t->slots[0], PACE_BURST, chunks);
        burst_sent(*t, 0, burst_bytes, due, due + held);
        const long long done = due + held;
        // The next burst: when due on the schedule, or at once if that passed.
        const long long next_due = t->slots[0].next_departure_ns;
        EXPECT_NEAR(next_due, std::max(due + burst_ns, done), 1) << "held up " << held << " ns";
        const long long next_sent = std::max(next_due, done);
        take_burst(t->slots[0], PACE_BURST, chunks);
        burst_sent(*t, 0, burst_bytes, next_sent, next_sent);
        EXPECT_GE(t->slots[0].next_departure_ns - done, burst_ns - 1)
            << "held up " << held << " ns: two bursts back to back after the held-up one";
    }
}

// An answer that starts after the server was idle owes nothing for the idle
// time: its second burst is a full burst's time after its first, also when the
// slot held an earlier answer to the same requester.
TEST(AnswerSchedule, IdleTimeIsNeverMadeUp)
{
    auto t = empty_table();
    const long rate = 18000;
    start_answer(*t, 0, requester(1, 1), nullptr, rate, 1 * SECOND);
    run_answer(*t, 0, [](int) { return 0LL; });
    ASSERT_EQ(t->slots[0].state, answer_state::finished);

    // Right after it, a new answer to the same requester waits for the burst
    // the finished one would have sent next; to another requester it does not.
    const long long finished_due = t->slots[0].next_departure_ns;
    start_answer(*t, 0, requester(1, 1), nullptr, rate, finished_due - MS);
    EXPECT_EQ(t->slots[0].next_departure_ns, finished_due);
    run_answer(*t, 0, [](int) { return 0LL; });
    start_answer(*t, 1, requester(1, 2), nullptr, rate, finished_due - MS);
    EXPECT_EQ(t->slots[1].next_departure_ns, finished_due - MS);
    run_answer(*t, 1, [](int) { return 0LL; });

    const long long later = 3 * SECOND;
    const int i = slot_for_requester(*t, requester(1, 1));
    ASSERT_EQ(i, 0);
    start_answer(*t, i, requester(1, 1), nullptr, rate, later);
    const std::vector<long long> d = run_answer(*t, i, [](int) { return 0LL; });
    const long long burst_ns = wire_nanoseconds(PACE_BURST * static_cast<long long>(FULL_PACKET_BYTES), rate);
    EXPECT_EQ(d[0], later);
    EXPECT_EQ(d[1] - d[0], burst_ns);
    EXPECT_NEAR(achieved_kbit(t->slots[i]), rate, rate * 1e-4);
}

// A newer request from the same requester (address and port) takes over its
// answer: the chunks are the newer table's, nothing of the older answer is
// left to send, and the schedule does not restart earlier than it stood.
TEST(AnswerSchedule, ANewerRequestReplacesTheAnswerInFlight)
{
    auto t = empty_table();
    const long rate = 18000;
    start_answer(*t, 0, requester(1, 1), nullptr, rate, 0);
    int chunks[CHUNK_COUNT];
    take_burst(t->slots[0], PACE_BURST, chunks);
    burst_sent(*t, 0, PACE_BURST * static_cast<long long>(FULL_PACKET_BYTES), 0, 0);
    const long long due = t->slots[0].next_departure_ns;
    ASSERT_GT(due, 0);

    // Another port of the same host is another requester.
    EXPECT_EQ(slot_for_requester(*t, requester(1, 2)), 1);
    const int i = slot_for_requester(*t, requester(1, 1));
    ASSERT_EQ(i, 0);
    const std::vector<unsigned char> table = asking_for({5, 600});
    start_answer(*t, i, requester(1, 1), table.data(), rate, due / 2);
    EXPECT_EQ(t->sending, 1);
    EXPECT_EQ(t->slots[i].next_departure_ns, due);
    ASSERT_EQ(take_burst(t->slots[i], PACE_BURST, chunks), 3);
    EXPECT_EQ(std::vector<int>(chunks, chunks + 3), (std::vector<int>{5, 600, LAST_CHUNK}));

    // A new initial request restarts the full answer from chunk 1.
    start_answer(*t, i, requester(1, 1), nullptr, rate, due);
    ASSERT_EQ(take_burst(t->slots[i], 2, chunks), 2);
    EXPECT_EQ(std::vector<int>(chunks, chunks + 2), (std::vector<int>{1, 2}));
    EXPECT_EQ(t->sending, 1);
}

// Free slots first, then the oldest finished record; none while every slot
// is sending, and then the loop leaves requests in the socket queue.
TEST(AnswerSchedule, SlotsAreReusedOldestRecordFirst)
{
    auto t = empty_table();
    for (int i = 0; i < ANSWER_SLOTS; ++i) {
        const int s = slot_for_requester(*t, requester(10, static_cast<std::uint16_t>(i + 1)));
        ASSERT_EQ(s, i);
        start_answer(*t, s, requester(10, static_cast<std::uint16_t>(i + 1)), nullptr, 18000, 100 + i);
    }
    EXPECT_FALSE(room_for_request(*t));
    EXPECT_EQ(request_room(*t), 0);
    EXPECT_EQ(slot_for_requester(*t, requester(11, 1)), -1);

    // Slots 7 and 3 finish, 7 placed later than 3.
    for (int s : {3, 7}) {
        t->slots[s].sent_count = t->slots[s].chunk_count;
        burst_sent(*t, s, FULL_PACKET_BYTES, 1000, 1000);
    }
    EXPECT_TRUE(room_for_request(*t));
    EXPECT_EQ(request_room(*t), 2);
    EXPECT_EQ(slot_for_requester(*t, requester(11, 1)), 3);
    // A request from the requester of a finished record goes to its record.
    EXPECT_EQ(slot_for_requester(*t, requester(10, 8)), 7);
    // One from a requester still being sent to replaces its answer.
    EXPECT_EQ(slot_for_requester(*t, requester(10, 100)), 99);
}

TEST(AnswerSchedule, TheEarliestDueBurstGoesNext)
{
    auto t = empty_table();
    EXPECT_EQ(next_departure(*t), -1);
    const long long starts[] = {50, 20, 20, 90};
    for (int i = 0; i < 4; ++i)
        start_answer(*t, i, requester(1, static_cast<std::uint16_t>(i + 1)), nullptr, 18000, starts[i]);
    EXPECT_EQ(next_departure(*t), 1);
    int chunks[CHUNK_COUNT];
    take_burst(t->slots[1], PACE_BURST, chunks);
    burst_sent(*t, 1, PACE_BURST * static_cast<long long>(FULL_PACKET_BYTES), 20, 20);
    EXPECT_EQ(next_departure(*t), 2);
    // A finished answer is never due.
    t->slots[2].sent_count = t->slots[2].chunk_count;
    burst_sent(*t, 2, FULL_PACKET_BYTES, 20, 20);
    EXPECT_EQ(next_departure(*t), 0);
}

// What the estimator is given: one entry per chunk the answer sent, in send
// order, without the last chunk; chunks not yet sent are not in it.
TEST(AnswerSchedule, TheReceivedMapCoversTheChunksTheAnswerSent)
{
    auto t = empty_table();
    const std::vector<unsigned char> asked = asking_for({3, 7, 9, 1023});
    start_answer(*t, 0, requester(1, 1), asked.data(), 18000, 0);
    int chunks[CHUNK_COUNT];
    ASSERT_EQ(take_burst(t->slots[0], 2, chunks), 2);  // 3 and 7

    const std::vector<unsigned char> later = asking_for({3, 9, 1023});  // 7 arrived
    unsigned char received[CHUNK_COUNT];
    ASSERT_EQ(received_map(t->slots[0], later.data(), received), 2);
    EXPECT_EQ(std::vector<unsigned char>(received, received + 2), (std::vector<unsigned char>{0, 1}));

    ASSERT_EQ(take_burst(t->slots[0], PACE_BURST, chunks), 3);  // 9, 1023, 1024
    ASSERT_EQ(received_map(t->slots[0], later.data(), received), 4);
    EXPECT_EQ(std::vector<unsigned char>(received, received + 4), (std::vector<unsigned char>{0, 1, 0, 0}));

    start_answer(*t, 0, requester(1, 1), nullptr, 18000, 0);
    while (take_burst(t->slots[0], CHUNK_COUNT, chunks) > 0) {
    }
    EXPECT_EQ(received_map(t->slots[0], later.data(), received), CHUNK_COUNT - 1);
}

}  // namespace
