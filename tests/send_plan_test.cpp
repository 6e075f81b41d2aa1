// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "send_plan.h"

namespace {

// Runs of equal-size datagrams, cut where the size changes or the run is full.
TEST(SendPlan, RunsEndAtEverySizeChangeAndAtTheLimit)
{
    struct row {
        std::vector<std::size_t> sizes;
        int limit;
        std::vector<int> runs;
    };
    const std::vector<row> rows = {
        {{1028, 1028, 1028}, 63, {3}},
        {{1028, 1028, 1028, 1028, 1028}, 2, {2, 2, 1}},
        // A file ending inside a chunk: full chunks, the short one, then
        // header-only chunks.
        {{1028, 1028, 908, 4, 4, 4}, 63, {2, 1, 3}},
        {{4}, 63, {1}},
        {{1028, 4, 1028}, 63, {1, 1, 1}},
    };
    for (const row& r : rows) {
        std::vector<int> runs;
        const int count = static_cast<int>(r.sizes.size());
        for (int first = 0; first < count;) {
            int run = equal_size_run(r.sizes.data(), first, count, r.limit);
            runs.push_back(run);
            first += run;
        }
        EXPECT_EQ(runs, r.runs) << "sizes starting " << r.sizes.front() << ", limit " << r.limit;
    }
}

// Pacing counts each datagram as its IP packet, headers included.
TEST(SendPlan, PacingCountsWholePackets)
{
    const std::vector<std::size_t> burst(PACE_BURST, DATAGRAM_MAX);
    EXPECT_EQ(wire_bytes(burst.data(), PACE_BURST), PACE_BURST * 1056LL);
    // 8 packets of 1056 bytes at 18 Mbit/s: 67584 bits in 3.7547 ms.
    EXPECT_EQ(wire_nanoseconds(wire_bytes(burst.data(), PACE_BURST), 18000), 3754666);
    // A whole answer of 1 MiB at 1 Mbit/s takes about 8.65 s on the wire.
    const std::vector<std::size_t> answer(CHUNK_COUNT, DATAGRAM_MAX);
    EXPECT_EQ(wire_nanoseconds(wire_bytes(answer.data(), CHUNK_COUNT), 1000), 8650752000LL);
}

}  // namespace
