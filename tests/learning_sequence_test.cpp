// SPDX-License-Identifier: MIT
// What the `auto` server learns from sequences of requests, as its loop
// takes them (slot_for_requester, decide_answer_rate, start_answer) with
// each answer sent whole on a driven clock: a forged receipt table from
// another port of a client's host, a run of initial requests from one host,
// a flood of new sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "answer_rate.h"
#include "request_table.h"
#include "request_tables.h"

namespace {

constexpr long START_KBIT = 1000000;
constexpr long long SECOND_NS = 1000000000LL;
constexpr std::uint32_t CLIENT_HOST = 0x0a000001;
constexpr std::uint32_t LOCAL = 0x0100007f;

requester_key at(std::uint32_t address, std::uint16_t port) { return requester_key{address, port, LOCAL}; }

// The paced server's tables, and its clock.
struct LearningSequence : ::testing::Test {
    std::unique_ptr<answer_table> answers = std::make_unique<answer_table>();
    std::unique_ptr<host_rate_table> hosts = std::make_unique<host_rate_table>();
    unsigned char received[CHUNK_COUNT];
    long long now_ns = SECOND_NS;
    // From the end of one answer to the next request: a quiet period.
    long long gap_ns = SECOND_NS;

    // Takes one request as the loop does and sends its answer whole, each
    // burst when it is due; returns the answer's rate.
    // With whole false the answer is left in flight (its requester's next
    // request replaces it), and the clock moves on by one gap.
    long request(const requester_key& from, const std::vector<unsigned char>* table = nullptr, bool whole = true)
    {
        const unsigned char* t = table != nullptr ? table->data() : nullptr;
        const int i = slot_for_requester(*answers, from);
        const long rate = decide_answer_rate(*answers, i, *hosts, from, t, START_KBIT, now_ns, received);
        start_answer(*answers, i, from, t, rate, now_ns);
        if (!whole) {
            now_ns += gap_ns;
            return rate;
        }
        int chunks[CHUNK_COUNT];
        answer& a = answers->slots[i];
        while (a.state == answer_state::sending) {
            const int n = take_burst(a, burst_datagrams(a.rate_kbit), chunks);
            const long long due = a.next_departure_ns;
            burst_sent(*answers, i, n * static_cast<long long>(FULL_PACKET_BYTES), due, due);
        }
        now_ns = a.last_departure_ns + gap_ns;
        return rate;
    }
    long host_rate() const { return remembered_rate_kbit(*hosts, CLIENT_HOST, now_ns); }

    struct transfer_result {
        int rounds;       // answers it took; 0: not done within MAX_ROUNDS
        long first_kbit;  // the rate of its first answer
    };
    static constexpr int MAX_ROUNDS = 20;

    // One whole transfer by the default client from `from` over p: an
    // initial request, then a retransmit request after each answer until
    // every chunk is in.
    transfer_result transfer(const requester_key& from, const struct path& p);
};

// A path to the client: its slowest link's rate and the frames that link's
// queue holds.
struct path {
    long link_kbit;
    int queue_frames;
};

// Which of `count` full datagrams, sent back to back at rate_kbit, come
// through p: a drop-tail queue in front of the link, which carries
// link / rate of a datagram in each datagram's time.
std::vector<bool> arrivals(const path& p, long rate_kbit, int count)
{
    std::vector<bool> came(static_cast<std::size_t>(count), true);
    if (rate_kbit <= p.link_kbit)
        return came;
    const double carried_per_datagram = static_cast<double>(p.link_kbit) / static_cast<double>(rate_kbit);
    int accepted = 0;
    for (int i = 0; i < count; ++i) {
        const long carried = static_cast<long>(i * carried_per_datagram);
        came[static_cast<std::size_t>(i)] = accepted - carried < p.queue_frames;
        accepted += came[static_cast<std::size_t>(i)] ? 1 : 0;
    }
    return came;
}

LearningSequence::transfer_result LearningSequence::transfer(const requester_key& from, const path& p)
{
    std::vector<bool> held(CHUNK_COUNT + 1, false);
    std::vector<unsigned char> table;
    transfer_result result{0, 0};
    for (int round = 1; round <= MAX_ROUNDS; ++round) {
        const long rate = request(from, round == 1 ? nullptr : &table);
        if (round == 1)
            result.first_kbit = rate;
        // The answer's chunks: those the client lacks, and chunk 1024, in
        // ascending order.
        std::vector<int> sent;
        for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k)
            if (!held[static_cast<std::size_t>(k)] || k == LAST_CHUNK)
                sent.push_back(k);
        const std::vector<bool> came = arrivals(p, rate, static_cast<int>(sent.size()));
        for (std::size_t n = 0; n < sent.size(); ++n)
            if (came[n])
                held[static_cast<std::size_t>(sent[n])] = true;
        if (std::all_of(held.begin() + FIRST_CHUNK, held.end(), [](bool h) { return h; })) {
            result.rounds = round;
            return result;
        }
        table = table_where([&](int k) { return held[static_cast<std::size_t>(k)]; });
    }
    return result;
}

// A 20 Mbit/s link with a 50-frame queue behind a 1 Gbit/s answer: the
// first 60 chunks and then one in 50 arrive.
const std::vector<unsigned char> BOTTLENECK = table_where([](int k) { return k <= 60 || k % 50 == 0; });
// The same with a 100 Mbit/s link: one in 10 after the queue filled. Its
// rate is above the floor that other requesters of a host inherit.
const std::vector<unsigned char> FAST_BOTTLENECK = table_where([](int k) { return k <= 60 || k % 10 == 0; });

// Four datagrams from another port of the client's host (an "INI", then a
// table claiming that chunks 1 to 64 arrived and nothing after): the
// forger's own answers go at what it claims, the client's next transfer
// starts no lower than the start rate / 16, and the client's own evidence
// is its own.
TEST_F(LearningSequence, AForgedTableFromAnotherPortCostsTheHostsNextTransferOneRoundAtMost)
{
    const requester_key client = at(CLIENT_HOST, 40000);
    EXPECT_EQ(request(client), START_KBIT);
    const long learned = request(client, &FAST_BOTTLENECK);
    ASSERT_GT(learned, START_KBIT / HOST_INHERIT_FLOOR_DIVISOR);
    ASSERT_LT(learned, 100000);
    EXPECT_EQ(host_rate(), learned);

    const requester_key forger = at(CLIENT_HOST, 40001);
    EXPECT_EQ(request(forger), first_answer_rate_kbit(learned, START_KBIT));
    const auto claim = table_where([](int k) { return k <= 64; });
    const long forged = request(forger, &claim);
    EXPECT_LT(forged, learned / 10) << "the forger's own answer goes at what it taught";
    EXPECT_EQ(host_rate(), forged);

    // The client's next transfer, on a port of its own.
    const long next = request(at(CLIENT_HOST, 40002));
    EXPECT_EQ(next, first_answer_rate_kbit(START_KBIT / HOST_INHERIT_FLOOR_DIVISOR, START_KBIT));
    // A request from the forger's port that follows an answer still in
    // flight, or none of its own, teaches nothing.
    EXPECT_EQ(host_rate(), forged);
}

// 20 initial requests from one host, with no retransmit request among
// them: each answer goes 10 % above the host's rate, which none of them
// raises.
// (A host's rate below the floor is inherited as the floor: see below.)
TEST_F(LearningSequence, InitialRequestsAloneRaiseTheHostsRateByTenPercentAtMostOnce)
{
    const requester_key first = at(CLIENT_HOST, 41000);
    request(first);
    const long learned = request(first, &FAST_BOTTLENECK);
    for (int n = 1; n <= 20; ++n) {
        EXPECT_EQ(request(at(CLIENT_HOST, static_cast<std::uint16_t>(41000 + n))),
                  first_answer_rate_kbit(learned, START_KBIT))
            << "initial request " << n;
        EXPECT_EQ(host_rate(), learned);
    }
    // A retransmit request showing that such an answer fared well (random
    // loss, no queue) confirms the 10 % more, and the next probe goes from
    // there.
    const requester_key last = at(CLIENT_HOST, 41020);
    const auto lossy = table_where([](int k) { return k % 10 != 3; });
    EXPECT_EQ(request(last, &lossy), first_answer_rate_kbit(learned, START_KBIT));
    EXPECT_EQ(host_rate(), first_answer_rate_kbit(learned, START_KBIT));
}

// Behind a 20 Mbit/s link, below the floor (1 Gbit/s / 16): the requester
// that learned it keeps it, the host's next transfers start at the floor
// and learn again from their own first answer, which costs them a round.
TEST_F(LearningSequence, ARateBelowTheFloorIsTheTeachersAlone)
{
    const requester_key client = at(CLIENT_HOST, 44000);
    request(client);
    const long learned = request(client, &BOTTLENECK);
    ASSERT_LT(learned, START_KBIT / HOST_INHERIT_FLOOR_DIVISOR);
    EXPECT_EQ(host_rate(), learned);
    // Its own next answer (another round of the same transfer) keeps it.
    const auto one_lost = table_where([](int k) { return k != 5; });
    EXPECT_EQ(request(client, &one_lost), learned);
    const requester_key next = at(CLIENT_HOST, 44001);
    EXPECT_EQ(request(next), first_answer_rate_kbit(START_KBIT / HOST_INHERIT_FLOOR_DIVISOR, START_KBIT));
    const long relearned = request(next, &BOTTLENECK);
    EXPECT_LT(relearned, START_KBIT / HOST_INHERIT_FLOOR_DIVISOR);
}

// Transfers of one client, each from a new port, behind one slow link after
// another. Above the floor (1 Gbit/s / 16) the second transfer takes one
// round (it inherits the host's rate); under it, the second requester's
// lowering confirms the first's, and the floor falls by a step of 4 per
// agreeing transfer: 20 Mbit/s, within a step, is learned by the third
// transfer, 10 and 5 Mbit/s by the fourth. A queue that holds a whole
// 1 Gbit/s answer loses nothing. Under the least floor (1 Gbit/s / 256)
// every transfer takes two rounds, as every one did under the floor before.
TEST_F(LearningSequence, TransfersBehindASlowPathComeDownToOneRound)
{
    struct row {
        long link_kbit;
        int queue_frames;
        int one_round_from;  // the first transfer taking one round, and every one after it; 9: none of 8
    };
    const std::vector<row> rows = {
        {100000, 50, 2}, {100000, 1000, 1}, {20000, 50, 3}, {20000, 200, 3},
        {10000, 50, 4},  {5000, 50, 4},     {1000, 50, 9},
    };
    for (const row& r : rows) {
        hosts = std::make_unique<host_rate_table>();
        answers = std::make_unique<answer_table>();
        for (int n = 1; n <= 8; ++n) {
            const transfer_result t =
                transfer(at(CLIENT_HOST, static_cast<std::uint16_t>(45000 + n)), path{r.link_kbit, r.queue_frames});
            EXPECT_EQ(t.rounds, n >= r.one_round_from ? 1 : 2)
                << r.link_kbit << " kbit/s, " << r.queue_frames << " frames, transfer " << n << " at " << t.first_kbit;
        }
    }
}

// A client behind a 20 Mbit/s link has learned it (three transfers), then
// forged requests come from other ports of its host, each port an "INI"
// and a table claiming that chunks 1 to 64 arrived and nothing after: from
// one port (twice over), its next transfer is as before; from two ports
// (four datagrams), it goes at a quarter of the learned rate at the least,
// in one round; from a hundred, no lower than the start rate / 256.
TEST_F(LearningSequence, ForgedTablesFromOtherPortsLowerTheFloorByAStepAtMost)
{
    const path link{20000, 50};
    const auto claim = table_where([](int k) { return k <= 64; });
    struct row {
        const char* name;
        int ports;
        int rounds_each;     // "INI" and claim pairs from each port
        long divisor;        // the client's next answer goes at least 1.1 x the learned rate / this; 0: as before
        long absolute_kbit;  // or at least 1.1 x this
    };
    const std::vector<row> rows = {
        {"one port, four datagrams", 1, 2, 0, 0},
        {"two ports, four datagrams", 2, 1, HOST_FLOOR_STEP, 0},
        {"a hundred ports", 100, 1, 0, START_KBIT / HOST_FLOOR_MIN_DIVISOR},
    };
    for (const row& r : rows) {
        hosts = std::make_unique<host_rate_table>();
        answers = std::make_unique<answer_table>();
        for (int n = 1; n <= 3; ++n)
            transfer(at(CLIENT_HOST, static_cast<std::uint16_t>(46000 + n)), link);
        const transfer_result before = transfer(at(CLIENT_HOST, 46004), link);
        ASSERT_EQ(before.rounds, 1) << r.name;
        const long learned = host_rate();

        for (int f = 0; f < r.ports; ++f) {
            const requester_key forger = at(CLIENT_HOST, static_cast<std::uint16_t>(47000 + f));
            for (int k = 0; k < r.rounds_each; ++k) {
                request(forger);
                request(forger, &claim, false);
            }
        }
        ASSERT_LT(host_rate(), before.first_kbit / 10) << r.name << ": the forgery taught the forger's own answers";
        const transfer_result after = transfer(at(CLIENT_HOST, 46005), link);
        EXPECT_EQ(after.rounds, 1) << r.name;
        if (r.divisor == 0 && r.absolute_kbit == 0)
            EXPECT_EQ(after.first_kbit, before.first_kbit) << r.name;
        else if (r.divisor != 0)
            EXPECT_GE(after.first_kbit, first_answer_rate_kbit(learned / r.divisor, START_KBIT)) << r.name;
        else
            EXPECT_GE(after.first_kbit, first_answer_rate_kbit(r.absolute_kbit, START_KBIT)) << r.name;
    }
}

// 5000 forged sources, each with an initial request and a receipt table of
// its own (everything arrived: each teaches the start rate for its host),
// all within a few minutes, well inside the rates' time to live: the
// learned rates of the hosts heard from before stay.
TEST_F(LearningSequence, AFloodOfNewSourcesLeavesLearnedRatesInPlace)
{
    constexpr int HOSTS = 200;
    gap_ns = SECOND_NS / 1000;
    std::vector<long> learned(HOSTS);
    for (int h = 0; h < HOSTS; ++h) {
        const requester_key client = at(0x0a010000u + static_cast<std::uint32_t>(h), 42000);
        request(client);
        learned[h] = request(client, &BOTTLENECK);
    }
    const auto everything = table_where([](int) { return true; });
    int remembered_forgers = 0;
    for (int f = 0; f < 5000; ++f) {
        const requester_key forger = at(0x0b000000u + static_cast<std::uint32_t>(f), 43000);
        request(forger);
        request(forger, &everything);
        remembered_forgers += remembered_rate_kbit(*hosts, forger.address, now_ns) > 0;
    }
    ASSERT_LT(now_ns, HOST_RATE_TTL_NS) << "the sequence outlived the rates it checks";
    // The flood filled what was free, and no more.
    EXPECT_GT(remembered_forgers, HOST_RATE_SLOTS / 2);
    EXPECT_LE(remembered_forgers, HOST_RATE_SLOTS - HOSTS + 1);
    int kept = 0;
    for (int h = 0; h < HOSTS; ++h)
        kept += remembered_rate_kbit(*hosts, 0x0a010000u + static_cast<std::uint32_t>(h), now_ns) == learned[h];
    // All that the table took in the first place (200 hosts in 1024 sets of
    // 4 fit but for a set that met 5 of them, which is rare).
    EXPECT_GE(kept, HOSTS - 1);
}

}  // namespace
