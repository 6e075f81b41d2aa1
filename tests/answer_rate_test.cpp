// SPDX-License-Identifier: MIT
// The learned rate of the next answer to a requester: what the server does
// with the estimator's verdict and the host's remembered rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "answer_rate.h"
#include "request_table.h"
#include "request_tables.h"

namespace {

constexpr long START_KBIT = 1000000;
const requester_key CLIENT{0x0a000001, 4000, 0x0100007f};
const requester_key SAME_HOST_OTHER_PORT{0x0a000001, 4001, 0x0100007f};

enum class previous_answer { full_finished, full_in_flight, one_burst_finished, none };

// The slot as the request finds it: a full answer to CLIENT at rate_kbit,
// sent on time to the end (or half of it), a finished one-burst answer, or
// nothing.
std::unique_ptr<answer_table> table_holding(previous_answer kind, long rate_kbit)
{
    auto t = std::make_unique<answer_table>();
    if (kind == previous_answer::none)
        return t;
    std::vector<unsigned char> only_last = table_where([](int) { return true; });
    start_answer(*t, 0, CLIENT, kind == previous_answer::one_burst_finished ? only_last.data() : nullptr, rate_kbit, 0);
    int chunks[CHUNK_COUNT];
    const int stop = kind == previous_answer::full_in_flight ? CHUNK_COUNT / 2 : CHUNK_COUNT;
    for (int sent = 0; sent < stop && t->slots[0].state == answer_state::sending;) {
        const int n = take_burst(t->slots[0], burst_datagrams(rate_kbit), chunks);
        sent += n;
        const long long due = t->slots[0].next_departure_ns;
        burst_sent(*t, 0, n * static_cast<long long>(FULL_PACKET_BYTES), due, due);
    }
    return t;
}

TEST(AnswerRate, TheRetransmitRequestAfterAFinishedAnswerIsTheSignal)
{
    // A 20 Mbit/s link with a 50-frame queue behind a 1 Gbit/s answer: the
    // first 60 chunks and then one in 50 arrive.
    const auto bottleneck = table_where([](int k) { return k <= 60 || k % 50 == 0; });
    // 10 % independent loss, no queue.
    const auto lossy = table_where([](int k) { return k % 10 != 3; });
    const auto everything_arrived = table_where([](int) { return true; });

    struct row {
        std::string name;
        previous_answer previous;
        requester_key from;
        const std::vector<unsigned char>* table;  // null: an initial request
        long remembered_kbit;
        long min_kbit, max_kbit;  // what the next answer goes at
    };
    const std::vector<row> rows = {
        // Achieved about 1 Gbit/s, about 1 in 50 arrived after the queue
        // filled: 0.9 x that is about 18 Mbit/s.
        {"bottleneck", previous_answer::full_finished, CLIENT, &bottleneck, START_KBIT, 15000, 19000},
        {"random loss keeps the rate", previous_answer::full_finished, CLIENT, &lossy, START_KBIT, START_KBIT, START_KBIT},
        {"nothing lost keeps the rate", previous_answer::full_finished, CLIENT, &everything_arrived, START_KBIT,
         START_KBIT, START_KBIT},
        // No signal: the answer was still going out, or left in one burst, or
        // went to another requester of the host: the host's rate is kept.
        {"answer in flight", previous_answer::full_in_flight, CLIENT, &bottleneck, 30000, 30000, 30000},
        {"one-burst answer", previous_answer::one_burst_finished, CLIENT, &bottleneck, 30000, 30000, 30000},
        {"another port of the host", previous_answer::full_finished, SAME_HOST_OTHER_PORT, &bottleneck, 30000, 30000,
         30000},
        {"retransmit, nothing known", previous_answer::none, CLIENT, &bottleneck, 0, START_KBIT, START_KBIT},
        // An initial request: the start rate, or at most 10 % above the
        // host's rate, so a rate learned on a bad day recovers.
        {"initial, nothing known", previous_answer::none, CLIENT, nullptr, 0, START_KBIT, START_KBIT},
        {"initial, rate known", previous_answer::full_finished, CLIENT, nullptr, 18000, 19800, 19800},
        {"initial, known near the start", previous_answer::none, CLIENT, nullptr, 950000, START_KBIT, START_KBIT},
    };
    unsigned char received[CHUNK_COUNT];
    for (const row& r : rows) {
        const auto t = table_holding(r.previous, START_KBIT);
        const long rate = next_learned_rate_kbit(t->slots[0], r.from, r.table ? r.table->data() : nullptr,
                                                 r.remembered_kbit, START_KBIT, received);
        EXPECT_GE(rate, r.min_kbit) << r.name;
        EXPECT_LE(rate, r.max_kbit) << r.name;
    }
}

// What the host's floor does over sequences of teachings (port, rate), from
// the default floor of a 1 Gbit/s start rate (62500): the floor the host's
// other requesters inherit after the last.
TEST(AnswerRate, TheFloorFallsOnlyWhenTwoRequestersAgreeAndByAStepAtMost)
{
    struct teaching {
        std::uint16_t port;
        long rate_kbit;
    };
    struct row {
        std::string name;
        std::vector<teaching> sequence;
        long floor_kbit;
    };
    const std::vector<row> rows = {
        {"nothing taught", {}, 62500},
        {"one requester, under the floor", {{1, 18000}}, 62500},
        {"one requester, again and again", {{1, 18000}, {1, 100}, {1, 100}, {1, 100}}, 62500},
        {"two agree within a step", {{1, 18000}, {2, 18500}}, 18500},
        {"two agree, the higher counts", {{1, 30000}, {2, 18000}}, 30000},
        {"two agree beyond a step", {{1, 4500}, {2, 4500}}, 15625},
        {"a third agrees: one step more", {{1, 4500}, {2, 4500}, {3, 4500}}, 4500},
        {"never below the least floor", {{1, 100}, {2, 100}, {3, 100}, {4, 100}, {5, 100}, {6, 100}}, 3906},
        {"a faster rate drops the pending lowering", {{1, 18000}, {2, 90000}, {3, 18000}}, 62500},
        {"a rate over a lowered floor raises it", {{1, 18000}, {2, 18000}, {3, 40000}}, 40000},
        {"up to the default floor", {{1, 18000}, {2, 18000}, {3, 900000}}, 62500},
        {"a rate at a lowered floor keeps it", {{1, 18000}, {2, 18000}, {3, 18000}, {3, 18000}}, 18000},
    };
    for (const row& r : rows) {
        host_floor f{};
        for (const teaching& t : r.sequence)
            f = floor_after_teaching(f, t.port, t.rate_kbit, START_KBIT);
        EXPECT_EQ(floor_kbit(f, START_KBIT), r.floor_kbit) << r.name;
        // What a new requester of the host inherits: the last rate taught,
        // held to that floor.
        const long last = r.sequence.empty() ? 0 : r.sequence.back().rate_kbit;
        EXPECT_EQ(inherited_rate_kbit(last, f, START_KBIT), last == 0 ? 0 : std::max(last, r.floor_kbit)) << r.name;
    }
}

}  // namespace
