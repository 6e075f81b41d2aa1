// The real server and client under real random loss: nftables in the test's
// own network namespace drops datagrams to and from port 60019 at random,
// independently in each direction, so chunks and requests are both lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "fault_support.h"
#include "harness.h"
#include "protocol.h"

namespace {

using harness::bytes;

struct loss_case {
    const char* name;
    int percent;
    const char* client_binary;
    int quiet_seconds;
    // Ends a transfer that does not finish. Rounds are a few more than
    // 1 / (1 - loss) times the rounds one chunk needs; 20000 simulated runs
    // gave at most 5, 11, 27 and 58 rounds for the four rates, and each
    // bound allows more than twice that.
    double deadline_seconds;
};

// The heavy cases use the client with a one-second quiet period: the number
// of rounds does not depend on it while it is longer than one answer plus a
// round trip, which on loopback take milliseconds.
const loss_case LOSS_CASES[] = {
    {"TwoPercent", 2, CLIENT_BIN, 5, 90},
    {"TenPercent", 10, CLIENT_BIN, 5, 150},
    {"ThirtyPercent", 30, CLIENT_QUIET1_BIN, 1, 120},
    {"FiftyPercent", 50, CLIENT_QUIET1_BIN, 1, 180},
};

// Names each case in test listings.
void PrintTo(const loss_case& c, std::ostream* out) { *out << c.name; }

class LossTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fault::network_is_private()) << "refusing to install firewall rules outside a private namespace";
        server_dir = harness::make_temp_dir();
        content = harness::random_bytes(IMAGE_SIZE, 4);
    }
    void TearDown() override
    {
        for (harness::program& c : clients)
            harness::stop_program(c);
        harness::stop_program(server);
        if (fault::network_is_private())
            fault::clear_rules();
        for (const std::string& dir : client_dirs)
            harness::remove_tree(dir);
        harness::remove_tree(server_dir);
    }

    // Starts one client in a working directory of its own.
    void start_client(const char* binary)
    {
        client_dirs.push_back(harness::make_temp_dir());
        clients.push_back(harness::start_program(binary, client_dirs.back(), client_dirs.back()));
    }

    // Checks that client i ended with status 0 and a byte-exact file, and that
    // its output is the client's lines with rounds that never lost ground.
    // Returns its transcript.
    fault::client_transcript check_client(std::size_t i, int quiet_seconds)
    {
        harness::program& c = clients[i];
        fault::client_transcript t = fault::read_client_transcript(harness::read_stdout(c), quiet_seconds);
        EXPECT_EQ(c.exit_status, 0) << harness::read_stderr(c);
        EXPECT_TRUE(harness::read_file(client_dirs[i] + "/received_ugbits.txt") == content)
            << "client " << i << ": received_ugbits.txt differs from ugbits.txt";
        EXPECT_TRUE(t.well_formed) << t.problem << " in:\n" << harness::read_stdout(c);
        EXPECT_TRUE(t.complete);
        EXPECT_EQ(t.rounds, static_cast<int>(t.missing.size()) + 1);
        // A received chunk is never lost again, so the count never rises.
        EXPECT_TRUE(std::is_sorted(t.missing.rbegin(), t.missing.rend()));
        EXPECT_EQ(harness::read_stderr(c), "");
        return t;
    }

    // Every request that passed the loss rule reached the server and was
    // served: one line each.
    void check_server_served_what_arrived()
    {
        fault::server_transcript s = fault::read_server_transcript(harness::read_stdout(server));
        ASSERT_TRUE(s.well_formed) << s.problem;
        long arrived = fault::counter_packets(fault::TO_SERVER_SEEN) - fault::counter_packets(fault::TO_SERVER_DROPPED);
        EXPECT_EQ(s.initial_requests + s.retransmit_requests, arrived);
        EXPECT_LE(s.initial_requests, static_cast<int>(clients.size()));
        EXPECT_EQ(harness::wait_exit(server, 0), -1) << "the server ended: " << harness::read_stderr(server);
    }

    std::string server_dir;
    std::vector<std::string> client_dirs;
    bytes content;
    harness::program server;
    std::vector<harness::program> clients;
};

class RandomLossTest : public LossTest, public testing::WithParamInterface<loss_case> {};

TEST_P(RandomLossTest, FileArrivesByteExact)
{
    const loss_case& c = GetParam();
    fault::set_rules(fault::random_loss(c.percent));
    server = harness::start_server(SERVER_BIN, server_dir, content);
    timespec start = harness::now();
    start_client(c.client_binary);
    ASSERT_NE(harness::wait_exit(clients[0], c.deadline_seconds), -1)
        << "no complete transfer within " << c.deadline_seconds << " s:\n" << harness::read_stdout(clients[0]);
    double seconds = harness::seconds_since(start);

    fault::client_transcript t = check_client(0, c.quiet_seconds);
    check_server_served_what_arrived();
    // One request per round: the INI, then one retransmit request per round
    // that found chunks missing.
    EXPECT_EQ(fault::counter_packets(fault::TO_SERVER_SEEN), t.rounds);
    // With 2 % loss or more, all 1025 datagrams of INI and first answer get
    // through with a probability below 1e-9: the loss must have cost a round.
    EXPECT_GE(t.rounds, 2);
    long chunks_seen = fault::counter_packets(fault::TO_CLIENT_SEEN);
    long chunks_dropped = fault::counter_packets(fault::TO_CLIENT_DROPPED);
    EXPECT_GT(chunks_dropped, 0);

    RecordProperty("rounds", t.rounds);
    RecordProperty("seconds", std::to_string(seconds));
    std::printf("loss %d%% both ways, %d s quiet period: %d rounds, %.1f s; requests dropped %ld of %ld, "
                "chunk datagrams dropped %ld of %ld\n",
                c.percent, c.quiet_seconds, t.rounds, seconds, fault::counter_packets(fault::TO_SERVER_DROPPED),
                fault::counter_packets(fault::TO_SERVER_SEEN), chunks_dropped, chunks_seen);
}

INSTANTIATE_TEST_SUITE_P(BothWays, RandomLossTest, testing::ValuesIn(LOSS_CASES));

// Four clients at once against one server, each in its own working
// directory, under 10 % loss both ways: the server answers each request to
// its own requester, while the others' requests wait in its queue.
TEST_F(LossTest, FourClientsAtOnceEachGetTheWholeFile)
{
    constexpr int CLIENTS = 4;
    constexpr int QUIET_SECONDS = 1;
    constexpr double DEADLINE_SECONDS = 120;
    fault::set_rules(fault::random_loss(10));
    server = harness::start_server(SERVER_BIN, server_dir, content);
    timespec start = harness::now();
    for (int i = 0; i < CLIENTS; ++i)
        start_client(CLIENT_QUIET1_BIN);
    for (int i = 0; i < CLIENTS; ++i)
        ASSERT_NE(harness::wait_exit(clients[i], DEADLINE_SECONDS - harness::seconds_since(start)), -1)
            << "client " << i << " did not finish:\n" << harness::read_stdout(clients[i]);
    double seconds = harness::seconds_since(start);

    int total_rounds = 0;
    std::string rounds;
    for (int i = 0; i < CLIENTS; ++i) {
        int r = check_client(static_cast<std::size_t>(i), QUIET_SECONDS).rounds;
        total_rounds += r;
        rounds += (i ? ", " : "") + std::to_string(r);
    }
    check_server_served_what_arrived();
    EXPECT_EQ(fault::counter_packets(fault::TO_SERVER_SEEN), total_rounds);
    RecordProperty("rounds", rounds);
    std::printf("four clients, loss 10%% both ways, 1 s quiet period: rounds %s, %.1f s\n", rounds.c_str(), seconds);
}

}  // namespace
