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

// Runs of consecutive chunk numbers, each read from the file at once: cut at
// every gap and where the batch has no room left.
TEST(SendPlan, ReadRunsEndAtEveryGapAndAtTheLimit)
{
    struct row {
        std::vector<int> chunks;
        int limit;
        std::vector<int> runs;
    };
    const std::vector<row> rows = {
        {{1, 2, 3, 4}, 63, {4}},
        {{1, 2, 3, 4, 5}, 2, {2, 2, 1}},
        {{1, 3, 4, 6}, 63, {1, 2, 1}},
        // A request asking for chunk 1023 and the last chunk reads both at once.
        {{500, 1023, 1024}, 63, {1, 2}},
        {{7}, 1, {1}},
        // The same number twice is not a run.
        {{5, 5}, 63, {1, 1}},
    };
    for (const row& r : rows) {
        std::vector<int> runs;
        const int count = static_cast<int>(r.chunks.size());
        for (int first = 0; first < count;) {
            int run = consecutive_run(r.chunks.data(), first, count, r.limit);
            runs.push_back(run);
            first += run;
        }
        EXPECT_EQ(runs, r.runs) << "chunks starting " << r.chunks.front() << ", limit " << r.limit;
    }
}

// How many payload bytes each chunk takes from a file of a given size.
TEST(SendPlan, ChunkBytesFollowTheFileSize)
{
    struct row {
        int chunk;
        long long file_size;
        std::size_t bytes;
    };
    const row rows[] = {
        {1, IMAGE_SIZE, CHUNK_SIZE}, {1024, IMAGE_SIZE, CHUNK_SIZE}, {1024, 2LL * IMAGE_SIZE, CHUNK_SIZE},
        {5, 5000, 904},              {6, 5000, 0},                   {1, 0, 0},
        {1, 1, 1},                   {2, 1024, 0},                   {2, 1025, 1},
    };
    for (const row& r : rows)
        EXPECT_EQ(chunk_bytes_in_file(r.chunk, r.file_size), r.bytes) << "chunk " << r.chunk << " of " << r.file_size;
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
