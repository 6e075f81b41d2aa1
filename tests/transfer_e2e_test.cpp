// SPDX-License-Identifier: MIT
// The real client against the real server.
#include <gtest/gtest.h>

#include <string>

#include "expected_output.h"
#include "harness.h"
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

}  // namespace
