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
// Usage: loss_model [P_PERCENT...]   (default: 0 1 10 30 50)
// Prints one line per p: p_percent expected_rounds median_rounds p95_rounds
// expected_datagrams_plain expected_datagrams_ours expected_first_answer

#include <cmath>
#include <cstdio>
#include <cstdlib>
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

// Smallest round count whose probability of having finished reaches level.
void round_quantiles(double p, const matrix& b, int& median, int& p95)
{
    const double q = 1.0 - p;
    std::vector<double> state(CHUNKS + 1, 0.0), next(CHUNKS + 1, 0.0);
    state[CHUNKS] = 1.0;
    median = p95 = -1;
    for (int r = 1; r <= MAX_ROUNDS && p95 < 0; ++r) {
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
        if (median < 0 && state[0] >= 0.5)
            median = r;
        if (state[0] >= 0.95)
            p95 = r;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<double> percents;
    for (int i = 1; i < argc; ++i) {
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
    for (double percent : percents) {
        double p = percent / 100.0;
        matrix b = binomial_table(p);
        expectations e = expected_values(p, b);
        int median = 0, p95 = 0;
        round_quantiles(p, b, median, p95);
        double first_answer = CHUNKS * (1.0 - p) * (1.0 - p);
        std::printf("%g %.3f %d %d %.0f %.0f %.0f\n", percent, e.rounds, median, p95, e.datagrams_plain,
                    e.datagrams_ours, first_answer);
    }
    return 0;
}
