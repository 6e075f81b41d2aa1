// SPDX-License-Identifier: MIT
// The real server and client under real random loss: nftables in the test's
// own network namespace drops datagrams to and from port 60019 at random,
// independently in each direction, so chunks and requests are both lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "fault_fixture.h"
#include "fault_support.h"
#include "harness.h"
#include "protocol.h"

namespace {

// Every case uses the client with a one-second quiet period: the number of
// rounds does not depend on the period while it is longer than one answer
// plus a round trip, which on loopback take milliseconds.
constexpr int QUIET_SECONDS = 1;

struct loss_case {
    const char* name;
    int requests_percent;  // of the datagrams to the server
    int chunks_percent;    // of the datagrams to the client
    // Ends a transfer that does not finish; each round takes about one
    // quiet period. For the same loss both ways the model of bench/
    // (loss_model 2 10 30) gives 2.4, 4.2 and 9.6 rounds on average, 3, 6
    // and 14 at the 95th percentile, and at 30 % a chance of 0.1 % for 20
    // rounds: each bound allows several times that. Loss of answers alone
    // takes the rounds the unluckiest of 1024 chunks needs, about 12 at
    // half of every answer, with no round lost to a dropped request.
    double deadline_seconds;
};

// Half of every answer lost takes the most rounds a chunk needs; it leaves
// the requests alone, which the other cases lose: 50 % both ways would
// take over 20 rounds on average, and a case is to last seconds.
const loss_case LOSS_CASES[] = {
    {"TwoPercent", 2, 2, 30},
    {"TenPercent", 10, 10, 60},
    {"ThirtyPercent", 30, 30, 120},
    {"HalfOfEveryAnswer", 0, 50, 120},
};

// The unpaced server answers each request to its own requester while the
// others' requests wait in its queue. The paced builds, a fixed rate and a
// rate learned per host, send the answers side by side, and a newer request
// replaces its requester's answer in flight.
struct server_build {
    const char* name;
    const char* binary;
};
const server_build SERVER_BUILDS[] = {
    {"Unpaced", SERVER_BIN},
    {"FixedRate", PACED_SERVER_BIN},
    {"LearnedRate", AUTO_SERVER_BIN},
};

class LossTest : public FaultTest {
protected:
    // Checks that the client ended with status 0 and a byte-exact file, and
    // that its output is the client's lines with rounds that never lost
    // ground. Returns its transcript.
    fault::client_transcript check_client(harness::program& client, const std::string& dir)
    {
        expect_received_intact(client, dir);
        fault::client_transcript t = fault::read_client_transcript(harness::read_stdout(client), QUIET_SECONDS);
        EXPECT_TRUE(t.well_formed) << t.problem << " in:\n" << harness::read_stdout(client);
        EXPECT_TRUE(t.complete);
        EXPECT_EQ(t.rounds, static_cast<int>(t.missing.size()) + 1);
        // A received chunk is never lost again, so the count never rises.
        EXPECT_TRUE(std::is_sorted(t.missing.rbegin(), t.missing.rend()));
        return t;
    }

    // Every request that passed the loss rule reached the server and was
    // served: one line each.
    void check_server_served_what_arrived(harness::program& server, int clients)
    {
        fault::server_transcript s = fault::read_server_transcript(harness::read_stdout(server));
        ASSERT_TRUE(s.well_formed) << s.problem;
        long arrived = fault::counter_packets(fault::TO_SERVER_SEEN) - fault::counter_packets(fault::TO_SERVER_DROPPED);
        EXPECT_EQ(s.initial_requests + s.retransmit_requests, arrived);
        EXPECT_LE(s.initial_requests, clients);
        EXPECT_EQ(harness::wait_exit(server, 0), -1) << "the server ended: " << harness::read_stderr(server);
    }

    // One client under the loss of c, from start to a byte-exact file.
    void run_random_loss(const loss_case& c)
    {
        fault::set_rules(fault::random_loss_each_way(c.requests_percent, c.chunks_percent));
        harness::program& server = start_server();
        timespec start = harness::now();
        harness::program& client = start_client(CLIENT_QUIET1_BIN);
        ASSERT_NE(harness::wait_exit(client, c.deadline_seconds), -1)
            << "no complete transfer within " << c.deadline_seconds << " s:\n" << harness::read_stdout(client);
        double seconds = harness::seconds_since(start);

        fault::client_transcript t = check_client(client, client_dir);
        check_server_served_what_arrived(server, 1);
        // One request per round: the INI, then one retransmit request per
        // round that found chunks missing.
        EXPECT_EQ(fault::counter_packets(fault::TO_SERVER_SEEN), t.rounds);
        // With 2 % loss or more, all 1024 chunks of the first answer get
        // through with a probability below 1e-9: the loss must have cost a
        // round.
        EXPECT_GE(t.rounds, 2);
        long chunks_seen = fault::counter_packets(fault::TO_CLIENT_SEEN);
        long chunks_dropped = fault::counter_packets(fault::TO_CLIENT_DROPPED);
        EXPECT_GT(chunks_dropped, 0);
        std::printf("loss %d%% of requests, %d%% of chunks, %d s quiet period: %d rounds, %.1f s; requests dropped "
                    "%ld of %ld, chunk datagrams dropped %ld of %ld\n",
                    c.requests_percent, c.chunks_percent, QUIET_SECONDS, t.rounds, seconds,
                    fault::counter_packets(fault::TO_SERVER_DROPPED), fault::counter_packets(fault::TO_SERVER_SEEN),
                    chunks_dropped, chunks_seen);
    }

    // Four clients at once against one server build, each in its own
    // working directory, under 10 % loss both ways: every client gets the
    // whole file, each request that arrived served once, and the server
    // says nothing on standard error.
    void run_four_clients(const server_build& build)
    {
        constexpr int CLIENTS = 4;
        constexpr double DEADLINE_SECONDS = 120;
        fault::set_rules(fault::random_loss(10));
        harness::program& server = start_server("", {}, build.binary);
        timespec start = harness::now();
        std::vector<std::string> dirs;
        std::vector<harness::program*> clients;
        for (int i = 0; i < CLIENTS; ++i) {
            dirs.push_back(scratch_dir());
            clients.push_back(&start_client(CLIENT_QUIET1_BIN, dirs.back()));
        }
        for (int i = 0; i < CLIENTS; ++i)
            ASSERT_NE(harness::wait_exit(*clients[i], DEADLINE_SECONDS - harness::seconds_since(start)), -1)
                << "client " << i << " did not finish:\n" << harness::read_stdout(*clients[i]);
        double seconds = harness::seconds_since(start);

        int total_rounds = 0;
        std::string rounds;
        for (int i = 0; i < CLIENTS; ++i) {
            SCOPED_TRACE("client " + std::to_string(i));
            int r = check_client(*clients[i], dirs[i]).rounds;
            total_rounds += r;
            rounds += (i ? ", " : "") + std::to_string(r);
        }
        check_server_served_what_arrived(server, CLIENTS);
        EXPECT_EQ(fault::counter_packets(fault::TO_SERVER_SEEN), total_rounds);
        EXPECT_EQ(harness::read_stderr(server), "");
        std::printf("%s server, four clients, loss 10%% both ways, 1 s quiet period: rounds %s, %.1f s\n", build.name,
                    rounds.c_str(), seconds);
    }
};

// Each loss case with a server and a client of its own, and each server
// build with four clients of its own, all side by side: they spend their
// time waiting out quiet periods, so together they take about as long as
// the longest (half of every answer lost, about 12 rounds).
TEST_F(LossTest, EveryTransferUnderRandomLossEndsByteExact)
{
    std::vector<side_by_side::variant> variants;
    for (const loss_case& c : LOSS_CASES)
        variants.push_back({c.name, [this, &c] { run_random_loss(c); }});
    for (const server_build& b : SERVER_BUILDS)
        variants.push_back({std::string("FourClients") + b.name, [this, &b] { run_four_clients(b); }});
    run_side_by_side(variants);
}

}  // namespace
