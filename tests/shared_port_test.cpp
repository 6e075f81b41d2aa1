// SPDX-License-Identifier: MIT
// Servers built to share the port (SERVER_SHARE_PORT=ON): two of them bound
// together, the kernel giving each requester address and port to one of
// them, which serves all its requests whole; and one such server alone,
// which serves a real client as any server does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "expected_output.h"
#include "harness.h"
#include "protocol.h"
#include "two_programs.h"

namespace {

using harness::bytes;

// How many times line occurs in text.
int count_of(const std::string& text, const std::string& line)
{
    int count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        ++count;
    return count;
}

// A receipt table with every chunk received but those whose number is a
// multiple of step (entry k for chunk k; chunk 1024 has none).
bytes table_missing_every(int step)
{
    bytes table(CHUNK_COUNT + 1, ENTRY_RECEIVED);
    table[0] = 0;
    for (int k = step; k < CHUNK_COUNT; k += step)
        table[k] = 0;
    return table;
}

std::vector<int> numbers_missing_every(int step)
{
    std::vector<int> numbers;
    for (int k = step; k < CHUNK_COUNT; k += step)
        numbers.push_back(k);
    numbers.push_back(LAST_CHUNK);
    return numbers;
}

using SharedPortTest = TwoProgramTest;

// Requesters from this many ports: with two servers, the chance that the
// kernel gives them all to one is 2 in 2^24.
constexpr int REQUESTERS = 24;
constexpr int MISSING_STEP = 7;

// Each requester sends an initial request, then a retransmit request, each
// answered whole before the next is sent; the server that printed a line for
// it is the one that answered. Both of its answers must come from one
// server, byte-exact, and both servers must have served someone.
TEST_F(SharedPortTest, TwoServersShareThePortEachRequesterServedByOne)
{
    harness::program* servers[2] = {&start_server("", {}, UNBUDGETED_SHARED_SERVER_BIN),
                                    &start_server(scratch_dir(), {}, UNBUDGETED_SHARED_SERVER_BIN)};
    const std::vector<harness::chunk> full = harness::expected_chunks(content, harness::all_chunk_numbers());
    const std::vector<harness::chunk> selective =
        harness::expected_chunks(content, numbers_missing_every(MISSING_STEP));
    const bytes initial(INITIAL_TAG, INITIAL_TAG + TAG_SIZE);
    const bytes retransmit = harness::retransmit_request(table_missing_every(MISSING_STEP));
    const sockaddr_in to = harness::loopback_address(SERVER_PORT);

    int served_by[2] = {0, 0};
    for (int r = 0; r < REQUESTERS; ++r) {
        const int peer = harness::udp_socket(0);
        std::vector<int> initial_before, retransmit_before;
        for (harness::program* s : servers) {
            initial_before.push_back(count_of(harness::read_stdout(*s), expected::INITIAL));
            retransmit_before.push_back(count_of(harness::read_stdout(*s), expected::RETRANSMIT));
        }
        harness::send_to(peer, to, initial.data(), initial.size());
        const bool full_ok = harness::collect_answer(peer, full.size()) == full;
        harness::send_to(peer, to, retransmit.data(), retransmit.size());
        const bool selective_ok = harness::collect_answer(peer, selective.size()) == selective;
        close(peer);
        EXPECT_TRUE(full_ok) << "requester " << r << ": the full answer differs from the file's chunks";
        EXPECT_TRUE(selective_ok) << "requester " << r << ": the retransmit answer differs";

        // Each server's status lines are written before its answer leaves,
        // so both answers in means both lines are there.
        int answering = -1;
        for (int i = 0; i < 2; ++i) {
            const std::string out = harness::read_stdout(*servers[i]);
            const int initials = count_of(out, expected::INITIAL) - initial_before[i];
            const int retransmits = count_of(out, expected::RETRANSMIT) - retransmit_before[i];
            EXPECT_TRUE((initials == 0 && retransmits == 0) || (initials == 1 && retransmits == 1))
                << "requester " << r << ": server " << i << " served " << initials << " initial and "
                << retransmits << " retransmit requests of its two";
            if (initials == 1 && answering < 0)
                answering = i;
            else if (initials == 1)
                ADD_FAILURE() << "requester " << r << ": both servers answered its initial request";
        }
        ASSERT_GE(answering, 0) << "requester " << r << ": no server printed a line for it";
        ++served_by[answering];
    }
    EXPECT_GT(served_by[0], 0) << "every requester went to the second server";
    EXPECT_GT(served_by[1], 0) << "every requester went to the first server";
    for (harness::program* s : servers)
        EXPECT_EQ(harness::read_stderr(*s), "");
}

// A server built to share the port, alone: the real client's transfer
// arrives intact and both programs print what they always do.
TEST_F(SharedPortTest, OneSharingServerAloneServesAsAnyServer)
{
    harness::program& server = start_server("", {}, SHARED_SERVER_BIN);
    harness::program& client = start_client(CLIENT_QUIET1_BIN);
    ASSERT_EQ(harness::wait_exit(client, 60), 0) << harness::read_stderr(client);
    expect_received_intact(client);
    EXPECT_EQ(harness::read_stdout(client), expected::client_output(1, {}));
    EXPECT_EQ(harness::read_stdout(server), expected::SERVER_SETUP + expected::INITIAL);
    EXPECT_EQ(harness::read_stderr(server), "");
}

}  // namespace
