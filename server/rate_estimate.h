// SPDX-License-Identifier: MIT
// The rate a requester's path takes, learned from one receipt table. After an
// answer sent faster than the path's slowest link, that link's queue fills
// and then overflows: the datagrams before some point arrive nearly all, the
// ones after it at the fraction of the send rate the link carries. Random
// loss thins the whole answer evenly instead. So the received map is fitted
// with two densities, one before and one after the most likely split point,
// and held against one density for the whole map; only a clear step down
// says that a queue overflowed.
#pragma once

#include <cmath>

// The split test's threshold: the log-likelihood ratio, in nats, above which
// two densities explain the map better than one by far more than chance
// does. Under independent loss of 10 or 30 % the best split of a full answer
// scores a few nats (rarely above 10); an overflowed queue scores hundreds.
inline constexpr double SPLIT_TEST_NATS = 25.0;

// The share of the estimated path rate the next answer goes at: the estimate
// is within a few per cent of the true rate, and a little under it keeps the
// queue from filling again.
inline constexpr double LEARNED_RATE_SHARE = 0.9;

// Rates stay in the range a build may set for a fixed rate.
inline constexpr long LEARNED_RATE_MIN_KBIT = 100;
inline constexpr long LEARNED_RATE_MAX_KBIT = 100000000;

struct split_fit {
    int split;                   // first datagram of the second part; count when there is no split
    double density_before;       // share received of datagrams [0, split)
    double density_after;        // share received of datagrams [split, count)
    double log_likelihood_ratio; // nats gained by the split over one density
};

// The log-likelihood of k successes in n Bernoulli trials at their own
// maximum-likelihood density k / n (0 log 0 taken as 0).
inline double bernoulli_log_likelihood(int k, int n)
{
    if (k == 0 || k == n)
        return 0.0;
    const double kd = k, nd = n;
    return kd * std::log(kd / nd) + (nd - kd) * std::log((nd - kd) / nd);
}

// received[i] != 0: the i-th datagram the answer sent, in send order, was
// marked received by the next request. Every split that leaves both parts
// non-empty is tried, in one pass over a running count; the earliest of
// equally likely splits wins. Fewer than two datagrams allow no split.
inline split_fit fit_two_densities(const unsigned char* received, int count)
{
    int total = 0;
    for (int i = 0; i < count; ++i)
        total += received[i] != 0;
    const double overall = count > 0 ? static_cast<double>(total) / count : 0.0;
    split_fit best{count, overall, overall, 0.0};
    if (count < 2)
        return best;

    const double one_density = bernoulli_log_likelihood(total, count);
    double best_two = one_density;
    int before = 0;
    for (int split = 1; split < count; ++split) {
        before += received[split - 1] != 0;
        const double two = bernoulli_log_likelihood(before, split) +
                           bernoulli_log_likelihood(total - before, count - split);
        if (two > best_two) {
            best_two = two;
            best.split = split;
            best.density_before = static_cast<double>(before) / split;
            best.density_after = static_cast<double>(total - before) / (count - split);
        }
    }
    // Rounding can leave a tiny negative difference when no split helps.
    best.log_likelihood_ratio = best_two > one_density ? best_two - one_density : 0.0;
    return best;
}

// Whether the fit says that a queue on the path overflowed: far better with
// the split, and fewer received after it than before.
inline bool queue_overflowed(const split_fit& fit)
{
    return fit.log_likelihood_ratio > SPLIT_TEST_NATS && fit.density_after < fit.density_before;
}

// The rate for the next answer to this host: LEARNED_RATE_SHARE x achieved x
// the density after the split when the split test says a queue overflowed,
// else current_kbit. achieved_kbit is what the answer that the map describes
// took on the server's own clock.
//
// The datagrams received after the split are the ones the link carried while
// the answer went on, give or take the one it was carrying when the queue
// filled and the one it was carrying when the answer ended. Far above a slow
// path (1 Gbit/s at 5 Mbit/s) that is a handful, and one too many makes the
// estimate a fifth too high: too high for the host's next transfer, which
// goes a little above the learned rate, to fit a short queue. So one arrival
// is taken off the count, and at least one is counted: where none or one
// arrived (a path that went dark, or one far slower than the answer) the map
// only bounds the rate from above, and a rate of zero would never recover.
// Where many arrived (a path near the answer's rate) the one is a small share.
inline long learned_rate_kbit(const unsigned char* received, int count, long achieved_kbit, long current_kbit)
{
    const split_fit fit = fit_two_densities(received, count);
    if (!queue_overflowed(fit))
        return current_kbit;
    const int after = count - fit.split;
    const long arrivals = std::lround(fit.density_after * after);
    const double counted = arrivals > 2 ? static_cast<double>(arrivals - 1) : 1.0;
    const double rate = LEARNED_RATE_SHARE * static_cast<double>(achieved_kbit) * counted / after;
    if (rate < LEARNED_RATE_MIN_KBIT)
        return LEARNED_RATE_MIN_KBIT;
    if (rate > LEARNED_RATE_MAX_KBIT)
        return LEARNED_RATE_MAX_KBIT;
    return static_cast<long>(rate);
}
