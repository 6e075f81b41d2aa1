// SPDX-License-Identifier: MIT
// The paced server's full answer, judged from the times its packets left as
// a packet socket records them (properties of the recording, not timed
// assertions): no more than one burst of datagrams within any window one
// packet-time long, and no more bytes in any window than the rate carries
// in it plus one burst. Both bound the server from above, and a loaded
// machine only delays packets, which leaves them as true.
#include <gtest/gtest.h>


#include <ostream>
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "harness.h"
#include "packet_capture.h"
#include "protocol.h"

namespace {

using harness::bytes;

// What the paced build promises: each datagram counts as its IP packet (28
// bytes of headers more), and a burst holds at most 8 datagrams (two fit a
// bottleneck queue of 16 frames). Spelled out here rather than taken from
// the server's headers, so that a change there is a change the test sees.
constexpr int PACE_BURST = 8;
constexpr int IP_UDP_HEADER_BYTES = 28;
constexpr double RATE_BYTES_PER_SECOND = PACED_RATE_KBIT * 1000.0 / 8;
constexpr double PACKET_SECONDS = (IP_UDP_HEADER_BYTES + DATAGRAM_MAX) / RATE_BYTES_PER_SECOND;
constexpr double BURST_BYTES = PACE_BURST * (IP_UDP_HEADER_BYTES + DATAGRAM_MAX);

// A packet's time stamp is taken on its way out, a little after the server
// read its clock to decide the packet was due; when that little is longer for
// one packet than for a later one, the two look closer than they left. The
// byte bound allows this much of it (at 18 Mbit/s, about 2 packets). Idle
// and under heavy load the offload path never used any of it (its bursts
// are one packet, one stamp); the count bound allows none.
constexpr double STAMP_SLACK_SECONDS = 0.001;

constexpr int SETTLE_MS = 300;

struct window_excess {
    std::size_t first = 0, last = 0;  // datagram indices
    double excess = 0;                // bytes beyond the bound (> 0: broken)
};

// The most datagrams that left within one packet-time of each other.
int most_in_one_packet_time(const std::vector<capture::datagram>& sent, std::size_t* at)
{
    int most = 0;
    std::size_t end = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (end < i)
            end = i;
        while (end < sent.size() && sent[end].time - sent[i].time < PACKET_SECONDS)
            ++end;
        if (static_cast<int>(end - i) > most) {
            most = static_cast<int>(end - i);
            *at = i;
        }
    }
    return most;
}

// Over every window from one datagram's departure to a later one's: the
// bytes sent in it against the rate times its length, one burst and the
// stamp slack. Returns the window that comes closest to (or goes furthest
// beyond) the bound.
window_excess worst_window(const std::vector<capture::datagram>& sent)
{
    window_excess worst{0, 0, -1e300};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        double total = 0;
        for (std::size_t j = i; j < sent.size(); ++j) {
            total += IP_UDP_HEADER_BYTES + static_cast<double>(sent[j].payload.size());
            double bound = RATE_BYTES_PER_SECOND * (sent[j].time - sent[i].time + STAMP_SLACK_SECONDS) + BURST_BYTES;
            if (total - bound > worst.excess)
                worst = {i, j, total - bound};
        }
    }
    return worst;
}

class PacingTest : public CaptureTest, public testing::WithParamInterface<send_path> {};

TEST_P(PacingTest, FullAnswerKeepsToTheRateInBurstsOfEight)
{
    const bool offload = GetParam() == send_path::offload;
    const bytes content = harness::random_bytes(IMAGE_SIZE, 13);
    start(PACED_SERVER_BIN, content, GetParam());
    const bytes initial(INITIAL_TAG, INITIAL_TAG + INITIAL_REQUEST_SIZE);
    harness::send_to(client_fd, harness::loopback_address(SERVER_PORT), initial.data(), initial.size());
    capture::read_recorded(recording, CHUNK_COUNT, SETTLE_MS);

    // The spacing is judged on the whole answer, exactly as sent.
    ASSERT_EQ(capture::recording_drops(recording), 0u) << "the recording is incomplete";
    const std::vector<bytes> expected = capture::expected_datagrams(content, harness::all_chunk_numbers());
    const std::vector<bytes> sent = capture::payloads_of(recording.datagrams);
    ASSERT_TRUE(sent == expected) << capture::first_difference(sent, expected);
    if (offload) {
        EXPECT_GT(recording.offload_packets, 0) << "no datagram went out with segmentation offload";
    } else {
        EXPECT_EQ(recording.offload_packets, 0) << "offload packets on the fallback path";
    }

    const std::vector<capture::datagram>& d = recording.datagrams;
    std::size_t at = 0;
    const int most = most_in_one_packet_time(d, &at);
    EXPECT_LE(most, PACE_BURST) << most << " datagrams within " << PACKET_SECONDS * 1e6
                                << " us (one packet-time), from datagram " << at;
    const window_excess w = worst_window(d);
    EXPECT_LE(w.excess, 0) << "datagrams " << w.first << " to " << w.last << " left within "
                           << (d[w.last].time - d[w.first].time) * 1e3 << " ms: " << w.excess
                           << " bytes more than the rate, one burst and the stamp slack allow";
    const double answer_seconds = d.back().time - d.front().time;
    RecordProperty("answer_ms", std::to_string(answer_seconds * 1e3));
    RecordProperty("closest_to_bound_bytes", std::to_string(w.excess));
}

INSTANTIATE_TEST_SUITE_P(Paths, PacingTest, testing::Values(send_path::offload, send_path::fallback));

}  // namespace
