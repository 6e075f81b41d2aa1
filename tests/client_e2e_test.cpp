// SPDX-License-Identifier: MIT
// The real client against a scripted server where the scripted-peer suite
// (tests/conformance) cannot go: the length of the configured period, the
// timing after dropped datagrams, a client built for another address, and
// system calls made to fail. The script decides exactly which chunks arrive,
// in which order and how often.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "expected_output.h"
#include "harness.h"
#include "protocol.h"
#include "scripted_server.h"
#include "side_by_side.h"

namespace {

using expected::COMPLETE;
using expected::LISTENING;
using expected::missing_line;
using harness::bytes;

// The default client's quiet period, for the check of its length; the
// others use the client with a one-second period (CLIENT_QUIET1_BIN), or
// two seconds (CLIENT_QUIET2_BIN) where a pause must fit inside a period.
const std::string QUIET = expected::quiet(5);
constexpr double QUIET_SECONDS = 5.0;
const std::string QUIET1 = expected::quiet(1);
const std::string QUIET2 = expected::quiet(2);
constexpr double QUIET2_SECONDS = 2.0;
// How early and how late a decision may come against the end of its quiet
// period: the clock's and the scheduler's slack, also under the sanitizers.
constexpr double EARLY_SLACK = 0.05;
constexpr double LATE_SLACK = 0.5;
using scripted_server::EXIT_DEADLINE;
using scripted_server::REQUEST_WAIT_MS;

// "REQ", a zero byte and a table that marks nothing received: everything.
bytes ask_for_everything()
{
    bytes request = {'R', 'E', 'Q', 0};
    request.resize(DATAGRAM_MAX, 0);
    return request;
}

std::vector<int> chunk_range(int first, int last)
{
    std::vector<int> out;
    for (int k = first; k <= last; ++k)
        out.push_back(k);
    return out;
}

class ClientTest : public scripted_server::ScriptedServerTest {
protected:
    ClientTest() : ScriptedServerTest(42) {}

    void start_client(const char* binary = CLIENT_BIN, const harness::launch_options& options = {})
    {
        ScriptedServerTest::start_client(binary, options);
    }
    // Waits for the client to end with status 0, and expects it to have
    // decided one quiet period of `seconds` after last_chunk: not before,
    // and not more than a little after.
    void expect_exit_one_period_after(const timespec& last_chunk, double seconds)
    {
        EXPECT_EQ(harness::wait_exit(client, EXIT_DEADLINE), 0);
        double decided_after = harness::seconds_since(last_chunk);
        EXPECT_GE(decided_after, seconds - EARLY_SLACK);
        EXPECT_LE(decided_after, seconds + LATE_SLACK);
    }

    // The variants of DecidesOneWholeQuietPeriodAfterTheLastChunk.
    void clean_transfer_ends_one_quiet_period_after_the_last_chunk();
    void quiet_period_is_whole_again_after_dropped_datagrams();
};

// The decision comes one quiet period after the last chunk: not before, and
// no more than a little after.
void ClientTest::clean_transfer_ends_one_quiet_period_after_the_last_chunk()
{
    start_client();
    // The output file exists, empty, from set-up until the transfer ends.
    EXPECT_EQ(harness::regular_file_size(output_path), 0);
    send_chunks({1, 2, 3});
    usleep(100000);
    EXPECT_EQ(harness::regular_file_size(output_path), 0);
    send_chunks(chunk_range(4, CHUNK_COUNT));
    expect_exit_one_period_after(harness::now(), QUIET_SECONDS);
    EXPECT_EQ(harness::read_stdout(client), LISTENING + QUIET + COMPLETE);
    EXPECT_TRUE(harness::read_file(output_path) == content);
    // The client decided alone: nothing more was sent to the server.
    EXPECT_TRUE(next_request(harness::IDLE_CHECK_MS).empty());
}

// Dropped datagrams shorten the wait to what is left of the quiet period;
// the next chunk must give the following waits the whole period again.
// With the two-second client: foreign datagrams for 1.5 s after the first
// chunks, then more chunks and a pause of 1.2 s: a period cut to what was
// left of the first (0.5 s, 0.6 s at most) would end inside the pause, a
// whole one 0.8 s after it. The decision comes one whole period after the
// last chunk.
void ClientTest::quiet_period_is_whole_again_after_dropped_datagrams()
{
    start_client(CLIENT_QUIET2_BIN);
    other_fd = harness::udp_socket(0);
    send_chunks(chunk_range(1, 500));
    bytes foreign(HEADER_SIZE);
    format_chunk_header(600, foreign.data());
    foreign.resize(DATAGRAM_MAX, 'F');
    timespec start = harness::now();
    while (harness::seconds_since(start) < 1.5) {
        send_raw(foreign, other_fd);
        usleep(100000);
    }
    send_chunks(chunk_range(501, 1000));
    EXPECT_TRUE(next_request(1200).empty()) << "a request within 1.2 s of a chunk";
    send_chunks(chunk_range(1001, CHUNK_COUNT));
    expect_exit_one_period_after(harness::now(), QUIET2_SECONDS);
    expect_success(LISTENING + QUIET2 + COMPLETE, content);
}

// Both checks of the quiet period's length, the default client's five
// seconds and the two-second client's after dropped datagrams, spend nearly
// all their time waiting for the client to decide: they run side by side,
// each reporting its failures under its own name.
TEST_F(ClientTest, DecidesOneWholeQuietPeriodAfterTheLastChunk)
{
    run_side_by_side({{"CleanTransferEndsOneQuietPeriodAfterTheLastChunk",
                       [this] { clean_transfer_ends_one_quiet_period_after_the_last_chunk(); }},
                      {"QuietPeriodIsWholeAgainAfterDroppedDatagrams",
                       [this] { quiet_period_is_whole_again_after_dropped_datagrams(); }}});
}

// A client built for another server address sends there and takes chunks
// only from there: a socket at the loopback address and the server's port
// gets nothing and is not listened to.
TEST_F(ClientTest, TalksOnlyToTheAddressItWasBuiltFor)
{
    harness::add_local_address(OTHER_SERVER_ADDRESS);
    other_fd = server_fd;  // 127.0.0.1:60019, now a stranger
    server_fd = harness::udp_socket(SERVER_PORT, OTHER_SERVER_ADDRESS);
    start_client(CLIENT_OTHER_ADDRESS_BIN);
    EXPECT_TRUE(harness::nothing_arrives(other_fd, harness::IDLE_CHECK_MS)) << "a request to 127.0.0.1";
    bytes forged(CHUNK_SIZE, 'F');
    for (int k : harness::all_chunk_numbers())
        send_chunk(k, forged, other_fd);
    send_chunks(harness::all_chunk_numbers());
    expect_success(LISTENING + QUIET1 + COMPLETE, content);
}

TEST_F(ClientTest, FailedImageWriteIsReportedAndExitsOne)
{
    ASSERT_EQ(symlink("/dev/full", output_path.c_str()), 0);
    start_client(CLIENT_QUIET1_BIN);
    send_chunks(harness::all_chunk_numbers());
    EXPECT_EQ(harness::wait_exit(client, EXIT_DEADLINE), 1);
    EXPECT_EQ(harness::read_stdout(client), LISTENING + QUIET1 + COMPLETE);
    EXPECT_EQ(harness::read_stderr(client), "client: cannot write \"received_ugbits.txt\": No space left on device\n");
}

TEST_F(ClientTest, FailedReceiveEndsTheQuietPeriodAtOnce)
{
    client = harness::start_program(CLIENT_QUIET2_BIN, dir, dir, harness::failing("recvfrom"));
    bytes initial = next_request(REQUEST_WAIT_MS);
    ASSERT_EQ(std::string(initial.begin(), initial.end()), "INI");
    timespec after_initial = harness::now();
    // A chunk wakes the client, and the receive that should take it fails:
    // the client decides at once, without waiting out the quiet period, and
    // asks for everything (the chunk is taken by the next receive).
    send_chunks({1});
    bytes request = next_request(REQUEST_WAIT_MS);
    EXPECT_LT(harness::seconds_since(after_initial), QUIET2_SECONDS - 1);
    EXPECT_TRUE(request == ask_for_everything());
    send_chunks(harness::all_chunk_numbers());
    expect_success(LISTENING + QUIET2 + missing_line(1024) + QUIET2 + COMPLETE, content);
}

}  // namespace
