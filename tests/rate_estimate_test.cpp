// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol.h"
#include "host_rates.h"
#include "rate_estimate.h"
#include "send_plan.h"

namespace {

using map = std::vector<unsigned char>;

// The datagrams of a full answer that a receipt table has entries for:
// chunks 1 to 1023 (chunk 1024 goes with every answer and has none).
constexpr int FULL_ANSWER = CHUNK_COUNT - 1;

// A map from a pattern: '1' received, anything else not.
map from_pattern(const std::string& pattern)
{
    map m;
    for (char c : pattern)
        m.push_back(c == '1');
    return m;
}

std::string repeat(const std::string& part, int times)
{
    std::string s;
    for (int i = 0; i < times; ++i)
        s += part;
    return s;
}

// --- A model of one answer's path, deterministic for a seed.

// splitmix64: small, fast and good enough to draw independent losses.
struct random_source {
    std::uint64_t state;
    double uniform()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
    }
};

struct path {
    long send_kbit;      // the answer's rate, as the server paces and times it
    long link_kbit;      // the slowest link's rate; 0: no bottleneck
    int queue_frames;    // frames that link's queue holds, the one on the wire included
    double loss;         // each datagram lost on the way, independently, before the queue
};

// The received map of count full-size datagrams sent over p: the sender's
// bursts are 8 datagrams, or as many as leave 1 ms between departures at
// rates where 8 would come closer; the bottleneck is a drop-tail queue in
// front of a link that sends one frame per frame time.
map simulate_answer(const path& p, int count, std::uint64_t seed)
{
    random_source random{seed};
    const double frame_bits = 8.0 * (DATAGRAM_MAX + IP_UDP_HEADER_BYTES);
    const double send_bits_per_s = 1000.0 * static_cast<double>(p.send_kbit);
    const int burst = std::max(PACE_BURST, static_cast<int>(std::ceil(send_bits_per_s * 1e-3 / frame_bits)));
    const double burst_gap_s = burst * frame_bits / send_bits_per_s;
    const double service_s = p.link_kbit > 0 ? frame_bits / (1000.0 * static_cast<double>(p.link_kbit)) : 0.0;

    map received(static_cast<std::size_t>(count), 0);
    std::vector<double> finish; // when each queued frame has left the link, in order
    std::size_t head = 0;
    double link_free_s = 0.0;
    for (int i = 0; i < count; ++i) {
        const double arrival_s = (i / burst) * burst_gap_s;
        if (random.uniform() < p.loss)
            continue;
        if (p.link_kbit > 0) {
            while (head < finish.size() && finish[head] <= arrival_s)
                ++head;
            if (static_cast<int>(finish.size() - head) >= p.queue_frames)
                continue;
            link_free_s = std::max(arrival_s, link_free_s) + service_s;
            finish.push_back(link_free_s);
        }
        received[static_cast<std::size_t>(i)] = 1;
    }
    return received;
}

// The log-likelihood of a map under densities d1 before split and d2 from
// it on, datagram by datagram: the fit's closed form and running count
// checked against the definition.
double direct_log_likelihood(const map& m, int split, double d1, double d2)
{
    double sum = 0.0;
    for (int i = 0; i < static_cast<int>(m.size()); ++i) {
        const double d = i < split ? d1 : d2;
        const double p = m[static_cast<std::size_t>(i)] ? d : 1.0 - d;
        sum += std::log(p);
    }
    return sum;
}

split_fit fit(const map& m)
{
    return fit_two_densities(m.data(), static_cast<int>(m.size()));
}

// --- The fit.

// Hand-made maps with a known best split, and maps without one.
TEST(RateEstimate, FitFindsTheStepAndItsDensities)
{
    struct row {
        const char* what;
        std::string pattern;
        int split;
        double before, after;
    };
    const std::vector<row> rows = {
        // A queue that overflowed after 200 datagrams, then let one in ten pass.
        {"clean step", repeat("1", 200) + repeat("0000000001", 80), 200, 1.0, 0.1},
        {"step to nothing", repeat("1", 300) + repeat("0", 700), 300, 1.0, 0.0},
        {"step up", repeat("0", 100) + repeat("1", 400), 100, 0.0, 1.0},
        {"two datagrams", "10", 1, 1.0, 0.0},
        // Nothing to split: the fit keeps one density and claims no gain.
        {"all received", repeat("1", 1023), 1023, 1.0, 1.0},
        {"none received", repeat("0", 1023), 1023, 0.0, 0.0},
        {"one datagram", "1", 1, 1.0, 1.0},
        {"empty", "", 0, 0.0, 0.0},
    };
    for (const row& r : rows) {
        const map m = from_pattern(r.pattern);
        const split_fit f = fit(m);
        EXPECT_EQ(f.split, r.split) << r.what;
        EXPECT_DOUBLE_EQ(f.density_before, r.before) << r.what;
        EXPECT_DOUBLE_EQ(f.density_after, r.after) << r.what;
        if (r.split == static_cast<int>(m.size()))
            EXPECT_EQ(f.log_likelihood_ratio, 0.0) << r.what;
        else
            EXPECT_GT(f.log_likelihood_ratio, 0.0) << r.what;
    }
}

// On maps of every kind, the fit's split is the best of all splits and its
// ratio is the gain over one density, both computed from the definition.
TEST(RateEstimate, FitIsTheMostLikelySplit)
{
    std::vector<map> maps;
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        maps.push_back(simulate_answer({1000000, 0, 0, 0.1 * static_cast<double>(seed)}, 300, seed));
        maps.push_back(simulate_answer({1000000, 20000, 50, 0.05 * static_cast<double>(seed)}, 300, seed));
    }
    for (const map& m : maps) {
        const int n = static_cast<int>(m.size());
        const int total = static_cast<int>(std::count(m.begin(), m.end(), 1));
        const double overall = static_cast<double>(total) / n;
        const double one = direct_log_likelihood(m, n, overall, overall);
        double best = one;
        int best_split = n;
        for (int s = 1; s < n; ++s) {
            const int before = static_cast<int>(std::count(m.begin(), m.begin() + s, 1));
            const double ll = direct_log_likelihood(m, s, static_cast<double>(before) / s,
                                                    static_cast<double>(total - before) / (n - s));
            if (ll > best + 1e-9) {
                best = ll;
                best_split = s;
            }
        }
        const split_fit f = fit(m);
        EXPECT_EQ(f.split, best_split) << total << " of " << n << " received";
        EXPECT_NEAR(f.log_likelihood_ratio, best - one, 1e-6) << total << " of " << n << " received";
    }
}

// --- The rate learned from one map.

TEST(RateEstimate, LearnedRateFromOneMap)
{
    struct row {
        const char* what;
        std::string pattern;
        long achieved, current, expected;
    };
    const std::vector<row> rows = {
        // 0.9 x 1000000 x 89 / 900: one of the 90 arrivals after the split
        // taken off.
        {"overflow, one in ten after", repeat("1", 100) + repeat("0000000001", 90), 1000000, 1000000, 89000},
        // The rate comes from what the answer achieved, not what was asked.
        {"overflow, slow pacer", repeat("1", 100) + repeat("0000000001", 90), 436000, 1000000, 38804},
        // A handful after the split: 0.9 x 1000000 x 4 / 900.
        {"overflow, five after", repeat("1", 100) + repeat("0", 100) + repeat("1", 5) + repeat("0", 795), 1000000, 1000000, 4000},
        // Nothing, or one, after the split: counted as one datagram of 900.
        {"overflow, nothing after", repeat("1", 100) + repeat("0", 900), 1000000, 1000000, 1000},
        {"overflow, one after", repeat("1", 100) + repeat("0", 450) + "1" + repeat("0", 449), 1000000, 1000000, 1000},
        {"overflow, two after", repeat("1", 100) + repeat("0", 450) + "11" + repeat("0", 448), 1000000, 1000000, 1000},
        {"overflow below the lowest rate", repeat("1", 100) + repeat("0", 900), 50000, 50000, LEARNED_RATE_MIN_KBIT},
        // No step down: the rate stays.
        {"all received", repeat("1", 1023), 980000, 1000000, 1000000},
        {"step up", repeat("0", 100) + repeat("1", 900), 1000000, 1000000, 1000000},
        {"even loss", repeat("1101111110", 102), 1000000, 700000, 700000},
        // A short retransmit answer cannot carry 25 nats: 10 received, 20 not
        // scores 19.1.
        {"short answer", repeat("1", 10) + repeat("0", 20), 1000000, 1000000, 1000000},
        {"empty", "", 1000000, 1000000, 1000000},
    };
    for (const row& r : rows) {
        const map m = from_pattern(r.pattern);
        EXPECT_EQ(learned_rate_kbit(m.data(), static_cast<int>(m.size()), r.achieved, r.current), r.expected) << r.what;
    }
}

// Pure bottlenecks: an answer faster than the path fills its queue, which
// overflows; the estimate achieved x density_after lands within 7 % of the
// link's rate, and an answer at the learned rate arrives whole. Far above
// the link (200 x), the part after the split holds only a handful of
// arrivals and the estimate is good to one of them.
TEST(RateEstimate, BottleneckRateFoundWithinSevenPercent)
{
    for (long link : {100000L, 20000L, 5000L}) {
        for (int queue : {50, 200}) {
            for (double ratio : {200.0, 50.0, 10.0, 3.0, 1.5}) {
                const long send = static_cast<long>(ratio * static_cast<double>(link));
                if (send > 1000000)
                    continue;
                const path p{send, link, queue, 0.0};
                const map m = simulate_answer(p, FULL_ANSWER, 1);
                const split_fit f = fit(m);
                const std::string cell = std::to_string(link) + " kbit/s, " + std::to_string(queue) +
                                         " frames, sent at " + std::to_string(send);
                EXPECT_GT(f.log_likelihood_ratio, SPLIT_TEST_NATS) << cell;
                const double estimate = static_cast<double>(send) * f.density_after;
                const double one_arrival = static_cast<double>(send) / (FULL_ANSWER - f.split);
                const double tolerance = std::max(0.07 * static_cast<double>(link), one_arrival);
                EXPECT_NEAR(estimate, static_cast<double>(link), tolerance) << cell;

                const long learned = learned_rate_kbit(m.data(), FULL_ANSWER, send, send);
                EXPECT_LT(learned, link) << cell;
                const map again = simulate_answer({learned, link, queue, 0.0}, FULL_ANSWER, 2);
                EXPECT_EQ(std::count(again.begin(), again.end(), 1), FULL_ANSWER) << cell << ", again at " << learned;
                // The host's next transfer, which goes a little above the
                // learned rate, still fits the queue.
                const long probe = static_cast<long>(HOST_RATE_PROBE_FACTOR * static_cast<double>(learned));
                const map next = simulate_answer({probe, link, queue, 0.0}, FULL_ANSWER, 3);
                EXPECT_EQ(std::count(next.begin(), next.end(), 1), FULL_ANSWER) << cell << ", next transfer at " << probe;
            }
        }
    }
}

// Far above a slow path, the part after the split holds only the handful of
// datagrams the link carried meanwhile, one more or fewer as the link's
// frame times fall: the learned rate must leave room for that one, since the
// host's next transfer goes a little above it and must still fit a short
// queue. Links a little apart move where the frame times fall.
TEST(RateEstimate, AFewArrivalsAfterTheSplitStillLeaveRoomForTheNextTransfer)
{
    for (long base : {5000L, 20000L}) {
        for (int step = 0; step < 20; ++step) {
            const long link = base + base * step / 100;
            const long send = 1000000;
            const map m = simulate_answer({send, link, 50, 0.0}, FULL_ANSWER, 1);
            const long learned = learned_rate_kbit(m.data(), FULL_ANSWER, send, send);
            const long probe = static_cast<long>(HOST_RATE_PROBE_FACTOR * static_cast<double>(learned));
            const map next = simulate_answer({probe, link, 50, 0.0}, FULL_ANSWER, 3);
            EXPECT_EQ(std::count(next.begin(), next.end(), 1), FULL_ANSWER)
                << link << " kbit/s, 50 frames: learned " << learned << ", next transfer at " << probe;
            // Not needlessly low either: one arrival of a handful less.
            EXPECT_GT(learned, 0.5 * static_cast<double>(link)) << link << " kbit/s";
        }
    }
}

// Just above the path's rate: a long queue absorbs the excess of one answer
// (no sign, no change), a short one overflows late and the learned rate
// comes out under the link's.
TEST(RateEstimate, RateJustAboveTheLink)
{
    const long link = 20000, send = 22000;
    const map long_queue = simulate_answer({send, link, 200, 0.0}, FULL_ANSWER, 1);
    EXPECT_EQ(std::count(long_queue.begin(), long_queue.end(), 1), FULL_ANSWER);
    EXPECT_EQ(learned_rate_kbit(long_queue.data(), FULL_ANSWER, send, send), send);

    const map short_queue = simulate_answer({send, link, 50, 0.0}, FULL_ANSWER, 1);
    const long learned = learned_rate_kbit(short_queue.data(), FULL_ANSWER, send, send);
    EXPECT_GE(learned, static_cast<long>(0.93 * 0.9 * link));
    EXPECT_LT(learned, link);
}

// Random loss alone must keep the rate: the best split's statistic stays far
// below the threshold over many seeded answers, full and retransmit-sized,
// at every loss the benchmark's ideal-link cells use.
TEST(RateEstimate, RandomLossKeepsTheRate)
{
    constexpr int SEEDS = 1000;
    for (double loss : {0.01, 0.1, 0.3, 0.5}) {
        for (int count : {FULL_ANSWER, 300, 100}) {
            double worst = 0.0, sum = 0.0;
            int changed = 0;
            for (int seed = 1; seed <= SEEDS; ++seed) {
                const map m = simulate_answer({1000000, 0, 0, loss}, count, static_cast<std::uint64_t>(seed));
                const split_fit f = fit(m);
                worst = std::max(worst, f.log_likelihood_ratio);
                sum += f.log_likelihood_ratio;
                changed += learned_rate_kbit(m.data(), count, 980000, 1000000) != 1000000;
            }
            const std::string cell = std::to_string(loss) + " loss, " + std::to_string(count) + " datagrams";
            EXPECT_EQ(changed, 0) << cell;
            EXPECT_LT(worst, 15.0) << cell;
            // Not vacuous: chance does make some split look better.
            EXPECT_GT(sum / SEEDS, 1.0) << cell;
            EXPECT_LT(sum / SEEDS, 8.0) << cell;
        }
    }
}

// Random loss of 10 % on top of a 20 Mbit/s, 50-frame bottleneck: the queue
// is still found every time, and the estimate stays within a band of the
// link's rate.
TEST(RateEstimate, BottleneckFoundUnderRandomLoss)
{
    const long link = 20000;
    for (long send : {1000000L, 436000L, 100000L}) {
        double lowest = 1e9, highest = 0.0;
        for (int seed = 1; seed <= 200; ++seed) {
            const map m = simulate_answer({send, link, 50, 0.1}, FULL_ANSWER, static_cast<std::uint64_t>(seed));
            const split_fit f = fit(m);
            ASSERT_GT(f.log_likelihood_ratio, SPLIT_TEST_NATS) << "sent at " << send << ", seed " << seed;
            ASSERT_LT(f.density_after, f.density_before) << "sent at " << send << ", seed " << seed;
            const double estimate = static_cast<double>(send) * f.density_after / static_cast<double>(link);
            lowest = std::min(lowest, estimate);
            highest = std::max(highest, estimate);
        }
        EXPECT_GE(lowest, 0.75) << "sent at " << send;
        EXPECT_LE(highest, 1.07) << "sent at " << send;
    }
}

} // namespace
