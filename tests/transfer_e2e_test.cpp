// SPDX-License-Identifier: MIT
// The real client against the real server.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "expected_output.h"
#include "harness.h"
#include "protocol.h"
#include "two_programs.h"

namespace {

using TransferTest = TwoProgramTest;

// The client with a one-second quiet period: the configured client's own
// transfer, its five-second period timed from both sides, is a client case.
TEST_F(TransferTest, OneMebibyteArrivesIntact)
{
    harness::program& server = start_server();
    harness::program& client = start_client(CLIENT_QUIET1_BIN);
    ASSERT_EQ(harness::wait_exit(client, 60), 0) << harness::read_stderr(client);
    expect_received_intact(client);
    EXPECT_EQ(harness::read_stdout(client), expected::client_output(1, {}));
    EXPECT_EQ(harness::read_stdout(server), expected::SERVER_SETUP + expected::INITIAL);
    // The server outlives the transfer, waiting for the next request.
    EXPECT_EQ(harness::wait_exit(server, 0.2), -1);
}

// A chunk whose bytes cannot be read is not sent: a short chunk would tell
// the client that the file ends there, and it would store zeros. The client
// asks for what is missing as for lost datagrams, and the transfer ends
// byte-exact one round later. The server names the chunk and the reason in
// one line for that answer. The first two reads of the chunk fail: that of
// its run, and that of the chunk alone, which the server tries next.
TEST_F(TransferTest, UnreadableChunkIsSentAgainInTheNextRound)
{
    const int FAILING_CHUNK = 500;
    harness::program& server
        = start_server("", harness::failing("pread@" + std::to_string(chunk_offset(FAILING_CHUNK) + 10) + "#2"));
    harness::program& client = start_client(CLIENT_QUIET1_BIN);
    ASSERT_EQ(harness::wait_exit(client, 60), 0) << harness::read_stderr(client);
    expect_received_intact(client);

    const std::string errors = harness::read_stderr(server);
    int first = 0;
    int unsent = 0;
    char reason[64] = {};
    ASSERT_EQ(std::sscanf(errors.c_str(), "server: cannot read \"ugbits.txt\" at chunk %d: %63[^;]; %d chunks of this answer not sent\n",
                          &first, reason, &unsent),
              3)
        << errors;
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "more than one line: " << errors;
    EXPECT_STREQ(reason, "Input/output error");
    // The other chunks of its run read on their own.
    EXPECT_EQ(first, FAILING_CHUNK);
    EXPECT_EQ(unsent, 1);
    EXPECT_EQ(harness::read_stdout(client), expected::client_output(1, {unsent}));
    EXPECT_EQ(harness::read_stdout(server), expected::SERVER_SETUP + expected::INITIAL + expected::RETRANSMIT);
}

}  // namespace
