// SPDX-License-Identifier: MIT
// The real server and client through deterministic disruptions: the first
// answer lost, a black hole in the middle of a transfer, the server killed
// after a partial answer and started again, the client started before its
// server. Each disruption knows exactly which datagrams are lost, so it
// checks the programs' whole output. The client has a one-second quiet
// period: rounds, not their length, are the point here. The four spend their
// time waiting out quiet periods, so they run side by side in one case, each
// a variant with a network namespace, directories and rules of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "expected_output.h"
#include "fault_fixture.h"
#include "fault_support.h"
#include "harness.h"
#include "protocol.h"

namespace {

using expected::INITIAL;
using expected::RETRANSMIT;
using expected::SERVER_SETUP;

const std::string PORT = std::to_string(SERVER_PORT);
constexpr int QUIET_SECONDS = 1;

// A few quiet periods and the answers between them; only ends a hung case.
constexpr double EXIT_DEADLINE = 30;
constexpr double STEP_DEADLINE = 10;

class DisruptionTest : public FaultTest {
protected:
    void first_answer_lost_whole();
    void black_hole_mid_transfer();
    void server_killed_after_a_partial_answer_and_started_again();
    void client_started_before_the_server();
};

// The whole first answer lost: the server has served the INI, the client's
// first quiet period finds every chunk missing and asks for all of them. The
// rule drops every chunk until all 1024 are gone and is then removed; the
// client sends nothing for a whole quiet period, so nothing else is lost.
void DisruptionTest::first_answer_lost_whole()
{
    fault::set_rules(fault::input_chain("udp sport " + PORT + " counter name lost drop\n", "counter lost {}\n"));
    harness::program& server = start_server();
    harness::program& client = start_client(CLIENT_QUIET1_BIN);
    ASSERT_TRUE(fault::wait_for_counter("lost", CHUNK_COUNT, STEP_DEADLINE));
    fault::clear_rules();

    ASSERT_EQ(harness::wait_exit(client, EXIT_DEADLINE), 0) << harness::read_stdout(client);
    expect_received_intact(client);
    EXPECT_EQ(harness::read_stdout(client), expected::client_output(QUIET_SECONDS, {CHUNK_COUNT}));
    EXPECT_EQ(harness::read_stdout(server), SERVER_SETUP + INITIAL + RETRANSMIT);
}

// A black hole: all traffic on the port dropped for 2.5 s in the middle of
// the transfer, then restored. It opens half-way through the first answer:
// the header of a chunk datagram is its number in four ASCII digits, and
// digits compare as numbers, so the first rule drops chunks 0513 to 1024.
// Once the first of those is dropped everything is dropped, both ways. The
// client's quiet periods end 1 and 2 s after its last chunk, inside the
// hole, and 3 s after, half a second past its end.
void DisruptionTest::black_hole_mid_transfer()
{
    constexpr double HOLE_SECONDS = 2.5;
    constexpr int CHUNKS_BEFORE_HOLE = 512;
    fault::set_rules(fault::input_chain("udp sport " + PORT + " @th,64,32 >= 0x30353133 counter name cut drop\n",
                                        "counter cut {}\n"));
    harness::program& server = start_server();
    harness::program& client = start_client(CLIENT_QUIET1_BIN);
    ASSERT_TRUE(fault::wait_for_counter("cut", 1, STEP_DEADLINE));
    timespec hole_opened = harness::now();
    fault::set_rules(fault::input_chain("udp dport " + PORT + " counter name requests_lost drop\n"
                                        "udp sport " + PORT + " counter name chunks_lost drop\n",
                                        "counter requests_lost {}\ncounter chunks_lost {}\n"));
    fault::sleep_until(hole_opened, HOLE_SECONDS);
    long requests_lost = fault::counter_packets("requests_lost");
    fault::clear_rules();

    ASSERT_EQ(harness::wait_exit(client, EXIT_DEADLINE), 0) << harness::read_stdout(client);
    expect_received_intact(client);
    EXPECT_EQ(requests_lost, 2);
    const int missing = CHUNK_COUNT - CHUNKS_BEFORE_HOLE;
    EXPECT_EQ(harness::read_stdout(client), expected::client_output(QUIET_SECONDS, {missing, missing, missing}));
    EXPECT_EQ(harness::read_stdout(server), SERVER_SETUP + INITIAL + RETRANSMIT);
}

// The server killed after only part of its first answer reached the client,
// and started again. The first 100 chunks pass; the rest are dropped on their
// way in (digits compare as numbers, so the rule drops 0101 to 1024). The
// server is killed once all of them are gone; a new one, started in another
// directory with the same file, answers the client's retransmit request for
// the other 924, and only those.
void DisruptionTest::server_killed_after_a_partial_answer_and_started_again()
{
    constexpr int CHUNKS_PASSED = 100;
    fault::set_rules(fault::input_chain("udp sport " + PORT + " @th,64,32 >= 0x30313031 counter name cut drop\n"
                                        "udp sport " + PORT + " counter name passed\n",
                                        "counter cut {}\ncounter passed {}\n"));
    harness::program& server = start_server();
    harness::program& client = start_client(CLIENT_QUIET1_BIN);
    ASSERT_TRUE(fault::wait_for_counter("cut", CHUNK_COUNT - CHUNKS_PASSED, STEP_DEADLINE));
    harness::stop_program(server);
    EXPECT_EQ(server.exit_status, 128 + SIGKILL);
    EXPECT_EQ(fault::counter_packets("passed"), CHUNKS_PASSED);
    fault::set_rules(fault::input_chain("udp sport " + PORT + " counter name resent\n", "counter resent {}\n"));
    harness::program& restarted = start_server(scratch_dir());

    ASSERT_EQ(harness::wait_exit(client, EXIT_DEADLINE), 0) << harness::read_stdout(client);
    expect_received_intact(client);
    EXPECT_EQ(harness::read_stdout(client), expected::client_output(QUIET_SECONDS, {CHUNK_COUNT - CHUNKS_PASSED}));
    EXPECT_EQ(harness::read_stdout(server), SERVER_SETUP + INITIAL);
    EXPECT_EQ(harness::read_stdout(restarted), SERVER_SETUP + RETRANSMIT);
    EXPECT_EQ(fault::counter_packets("resent"), CHUNK_COUNT - CHUNKS_PASSED);
}

// The client started before the server: its INI and its first retransmit
// request (after 1 s) find no server; the second (after 2 s) is answered, by
// a server that never saw an INI. The server starts as soon as the first
// retransmit request has gone, so it has a whole quiet period to come up,
// also in a slow build on a busy machine (a fixed head start of 1.5 s left
// a sanitizer build's server half a second, and once that was too little).
void DisruptionTest::client_started_before_the_server()
{
    fault::set_rules(fault::input_chain("udp dport " + PORT + " counter name requests\n", "counter requests {}\n"));
    harness::program& client = start_client(CLIENT_QUIET1_BIN);
    ASSERT_TRUE(harness::wait_for_output(client, expected::LISTENING, STEP_DEADLINE));
    ASSERT_TRUE(fault::wait_for_counter("requests", 2, STEP_DEADLINE)) << "no retransmit request after the INI";
    EXPECT_EQ(fault::counter_packets("requests"), 2) << "the INI and one retransmit request";
    harness::program& server = start_server();

    ASSERT_EQ(harness::wait_exit(client, EXIT_DEADLINE), 0) << harness::read_stdout(client);
    expect_received_intact(client);
    EXPECT_EQ(fault::counter_packets("requests"), 3);
    EXPECT_EQ(harness::read_stdout(client), expected::client_output(QUIET_SECONDS, {CHUNK_COUNT, CHUNK_COUNT}));
    EXPECT_EQ(harness::read_stdout(server), SERVER_SETUP + RETRANSMIT);
}

// The four disruptions side by side, each a variant of its own named after
// it: a failure is printed under the variant's name, and the case fails for
// every variant that failed.
TEST_F(DisruptionTest, EachDisruptionIsRecoveredWithTheExactOutput)
{
    run_side_by_side({
        {"FirstAnswerLostWhole", [this] { first_answer_lost_whole(); }},
        {"BlackHoleMidTransfer", [this] { black_hole_mid_transfer(); }},
        {"ServerKilledAfterAPartialAnswerAndStartedAgain",
         [this] { server_killed_after_a_partial_answer_and_started_again(); }},
        {"ClientStartedBeforeTheServer", [this] { client_started_before_the_server(); }},
    });
}

}  // namespace
