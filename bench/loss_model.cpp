// SPDX-License-Identifier: MIT
// loss_model: the yardstick the measured transfers are held against.
//
// Every datagram, in either direction, is lost independently with
// probability p. The transfer is a Markov chain over m, the chunks still
// missing, from m = 1024. Each round ends with one request (the first is the
// initial send request): it is lost with probability p and then changes
// nothing; otherwise each of the m missing chunks is sent once and is lost
// again with probability p, so m' ~ Binomial(m, p). The chain ends at m = 0;
// the rounds (quiet periods) are the number of requests it took.
//
// Our server also resends the last chunk with every retransmit request, even
// when it already arrived. That datagram never changes m, so the rounds are
// the same with it or without it; it only adds datagrams, and both datagram
// figures are printed: "plain" (each missing chunk sent once per answer) and
// "ours" (plus that extra datagram).
//
// Usage: loss_model [--distribution] [P_PERCENT...]   (default: 0 1 10 30 50)
// Prints a header line, then one tab-separated line per p:
//   loss_pct mean_rounds sd_rounds median_rounds p95_rounds
//   datagrams_plain datagrams_ours first_answer_mean
// With --distribution instead: loss_pct rounds probability, one line for
// each round count whose probability is at least 1e-15: the distribution
// that the mean of n measured runs is held against.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int CHUNKS = 1024;
constexpr int MAX_ROUNDS = 100000;

// binomial[m][j]: probability that j of m chunks sent are lost.
using matrix = std::vector<std::vector<double>>;

matrix binomial_table(double p)
{
    matrix table(CHUNKS + 1);
    for (int m = 0; m <= CHUNKS; ++m) {
        table[m].assign(m + 1, 0.0);
        for (int j = 0; j <= m; ++j) {
            if (p == 0.0) {
                table[m][j] = j == 0 ? 1.0 : 0.0;
                continue;
            }
            double log_c = std::lgamma(m + 1.0) - std::lgamma(j + 1.0) - std::lgamma(m - j + 1.0);
            table[m][j] = std::exp(log_c + j * std::log(p) + (m - j) * std::log1p(-p));
        }
    }
    return table;
}

struct expectations {
    double rounds;
    double datagrams_plain;
    double datagrams_ours;
};

// First-step analysis from m = 0 upward. For a quantity that adds a(m) per
// request that arrives and 1 per request sent, from state m:
//   E[m] = cost + p E[m] + q sum_j B(m, j) E[j]
// where the j = m term sits on the left with the lost request.
expectations expected_values(double p, const matrix& b)
{
    const double q = 1.0 - p;
    std::vector<double> rounds(CHUNKS + 1, 0.0), chunks(CHUNKS + 1, 0.0), extra(CHUNKS + 1, 0.0);
    for (int m = 1; m <= CHUNKS; ++m) {
        double stay = p + q * b[m][m];
        double r = 1.0, c = q * m, x = q * (1.0 - static_cast<double>(m) / CHUNKS);
        for (int j = 0; j < m; ++j) {
            r += q * b[m][j] * rounds[j];
            c += q * b[m][j] * chunks[j];
            x += q * b[m][j] * extra[j];
        }
        rounds[m] = r / (1.0 - stay);
        chunks[m] = c / (1.0 - stay);
        extra[m] = x / (1.0 - stay);
    }
    // Requests are datagrams too: one per round.
    return {rounds[CHUNKS], rounds[CHUNKS] + chunks[CHUNKS], rounds[CHUNKS] + chunks[CHUNKS] + extra[CHUNKS]};
}

// The distribution of the round count: probability[r] = P(R = r), from
// r = 0, until what is left beyond the last entry is below TAIL.
constexpr double TAIL = 1e-15;

std::vector<double> round_distribution(double p, const matrix& b)
{
    const double q = 1.0 - p;
    std::vector<double> state(CHUNKS + 1, 0.0), next(CHUNKS + 1, 0.0);
    std::vector<double> probability(1, 0.0);
    state[CHUNKS] = 1.0;
    double finished = 0.0;
    for (int r = 1; r <= MAX_ROUNDS && 1.0 - finished > TAIL; ++r) {
        std::fill(next.begin(), next.end(), 0.0);
        next[0] = state[0];
        for (int m = 1; m <= CHUNKS; ++m) {
            if (state[m] == 0.0)
                continue;
            next[m] += p * state[m];
            for (int j = 0; j <= m; ++j)
                next[j] += q * state[m] * b[m][j];
        }
        state.swap(next);
        probability.push_back(state[0] - finished);
        finished = state[0];
    }
    return probability;
}

struct round_figures {
    double mean;
    double sd;
    int median;
    int p95;
};

round_figures describe(const std::vector<double>& probability)
{
    round_figures f{0.0, 0.0, -1, -1};
    double square = 0.0, below = 0.0;
    for (std::size_t r = 0; r < probability.size(); ++r) {
        f.mean += static_cast<double>(r) * probability[r];
        square += static_cast<double>(r) * static_cast<double>(r) * probability[r];
        below += probability[r];
        // Smallest round count whose probability of having finished reaches
        // the level (a hair below it, for rounding).
        if (f.median < 0 && below >= 0.5 - 1e-12)
            f.median = static_cast<int>(r);
        if (f.p95 < 0 && below >= 0.95 - 1e-12)
            f.p95 = static_cast<int>(r);
    }
    double variance = square - f.mean * f.mean;
    f.sd = variance > 0.0 ? std::sqrt(variance) : 0.0;
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<double> percents;
    bool distribution = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--distribution") == 0) {
            distribution = true;
            continue;
        }
        char* end = nullptr;
        double v = std::strtod(argv[i], &end);
        if (end == argv[i] || *end != '\0' || v < 0.0 || v >= 100.0) {
            std::fprintf(stderr, "loss_model: loss must be a percentage from 0 to below 100, not \"%s\"\n", argv[i]);
            return 2;
        }
        percents.push_back(v);
    }
    if (percents.empty())
        percents = {0, 1, 10, 30, 50};
    if (distribution)
        std::printf("loss_pct\trounds\tprobability\n");
    else
        std::printf("loss_pct\tmean_rounds\tsd_rounds\tmedian_rounds\tp95_rounds\tdatagrams_plain\tdatagrams_ours"
                    "\tfirst_answer_mean\n");
    for (double percent : percents) {
        double p = percent / 100.0;
        matrix b = binomial_table(p);
        std::vector<double> probability = round_distribution(p, b);
        if (distribution) {
            for (std::size_t r = 0; r < probability.size(); ++r)
                if (probability[r] >= TAIL)
                    std::printf("%g\t%zu\t%.6e\n", percent, r, probability[r]);
            continue;
        }
        expectations e = expected_values(p, b);
        round_figures f = describe(probability);
        double first_answer = CHUNKS * (1.0 - p) * (1.0 - p);
        std::printf("%g\t%.3f\t%.3f\t%d\t%d\t%.0f\t%.0f\t%.0f\n", percent, e.rounds, f.sd, f.median, f.p95,
                    e.datagrams_plain, e.datagrams_ours, first_answer);
    }
    return 0;
}
