// The real server and client through deterministic disruptions: the
// handshake lost, a black hole in the middle of a transfer, the server killed
// after a partial answer and started again, the client started before
// its server. Each case knows exactly which datagrams are lost, so it checks
// the programs' whole output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "fault_support.h"
#include "harness.h"
#include "protocol.h"

namespace {

using harness::bytes;

const std::string PORT = std::to_string(SERVER_PORT);
const std::string LISTENING = "Listening for file chunks...\n";
const std::string QUIET = "No messages received for 5 seconds, stopping...\n";
const std::string COMPLETE = "File transfer complete!\n";
const std::string SETUP = fault::SERVER_SETUP;
const std::string INITIAL = "Initial Send Request Received\n";
const std::string RETRANSMIT = "Retransmit Request Received\n";

std::string missing_line(int count)
{
    return "Total missing chunks: " + std::to_string(count) + ", requesting retransmission...\n\n";
}

// The client's output when it asked again after each of `asked` quiet
// periods, each time with `missing` chunks missing, and then finished.
std::string client_output(int asked, int missing)
{
    std::string out = LISTENING;
    for (int i = 0; i < asked; ++i)
        out += QUIET + missing_line(missing);
    return out + QUIET + COMPLETE;
}

// A few quiet periods and the answers between them; only ends a hung case.
constexpr double EXIT_DEADLINE = 60;
constexpr double STEP_DEADLINE = 10;

class DisruptionTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fault::network_is_private()) << "refusing to install firewall rules outside a private namespace";
        server_dir = harness::make_temp_dir();
        client_dir = harness::make_temp_dir();
        content = harness::random_bytes(IMAGE_SIZE, 7);
    }
    void TearDown() override
    {
        harness::stop_program(client);
        harness::stop_program(server);
        harness::stop_program(restarted_server);
        if (fault::network_is_private())
            fault::clear_rules();
        harness::remove_tree(server_dir);
        harness::remove_tree(client_dir);
    }

    void expect_received_intact()
    {
        EXPECT_TRUE(harness::read_file(client_dir + "/received_ugbits.txt") == content)
            << "received_ugbits.txt differs from ugbits.txt";
        EXPECT_EQ(harness::read_stderr(client), "");
    }

    std::string server_dir;
    std::string client_dir;
    bytes content;
    harness::program server;
    harness::program restarted_server;
    harness::program client;
};

// Losing the handshake: the rule drops one direction entirely until its
// counter shows that the datagrams to be lost are gone, and is then removed.
// The client sends nothing more for a whole quiet period and the server
// nothing at all, so nothing else is lost.
struct handshake_case {
    const char* name;
    const char* rule;
    long lost_datagrams;
    const char* server_requests;  // the server's lines after start-up
};

const handshake_case HANDSHAKE_CASES[] = {
    // The INI: the first quiet period finds every chunk missing and asks for
    // all of them, so the server sees a retransmit request only.
    {"FirstInitialRequestLost", "dport", 1, "Retransmit Request Received\n"},
    // All 1024 chunks of the first answer: the server has served the INI.
    {"FirstAnswerLostWhole", "sport", CHUNK_COUNT, "Initial Send Request Received\nRetransmit Request Received\n"},
};

// Names each case in test listings.
void PrintTo(const handshake_case& c, std::ostream* out) { *out << c.name; }

class HandshakeLossTest : public DisruptionTest, public testing::WithParamInterface<handshake_case> {};

TEST_P(HandshakeLossTest, ClientAsksForEverythingAfterOneQuietPeriod)
{
    const handshake_case& c = GetParam();
    fault::set_rules(fault::input_chain(std::string("udp ") + c.rule + " " + PORT + " counter name lost drop\n",
                                        "counter lost {}\n"));
    server = harness::start_server(SERVER_BIN, server_dir, content);
    client = harness::start_program(CLIENT_BIN, client_dir, client_dir);
    ASSERT_TRUE(fault::wait_for_counter("lost", c.lost_datagrams, STEP_DEADLINE));
    EXPECT_EQ(fault::counter_packets("lost"), c.lost_datagrams);
    fault::clear_rules();

    ASSERT_EQ(harness::wait_exit(client, EXIT_DEADLINE), 0) << harness::read_stdout(client);
    expect_received_intact();
    EXPECT_EQ(harness::read_stdout(client), client_output(1, CHUNK_COUNT));
    EXPECT_EQ(harness::read_stdout(server), SETUP + c.server_requests);
}

INSTANTIATE_TEST_SUITE_P(Handshake, HandshakeLossTest, testing::ValuesIn(HANDSHAKE_CASES));

// A black hole: all traffic on the port dropped for 12 s in the middle of the
// transfer, then restored. It opens half-way through the first answer: the
// header of a chunk datagram is its number in four ASCII digits, and digits
// compare as numbers, so the first rule drops chunks 0513 to 1024. Once the
// first of those is dropped everything is dropped, both ways. The client's
// quiet periods end 5 and 10 s after its last chunk, inside the hole, and
// 15 s after, 3 s past its end.
TEST_F(DisruptionTest, BlackHoleOfTwelveSecondsMidTransfer)
{
    constexpr double HOLE_SECONDS = 12;
    constexpr int CHUNKS_BEFORE_HOLE = 512;
    fault::set_rules(fault::input_chain("udp sport " + PORT + " @th,64,32 >= 0x30353133 counter name cut drop\n",
                                        "counter cut {}\n"));
    server = harness::start_server(SERVER_BIN, server_dir, content);
    client = harness::start_program(CLIENT_BIN, client_dir, client_dir);
    ASSERT_TRUE(fault::wait_for_counter("cut", 1, STEP_DEADLINE));
    timespec hole_opened = harness::now();
    fault::set_rules(fault::input_chain("udp dport " + PORT + " counter name requests_lost drop\n"
                                        "udp sport " + PORT + " counter name chunks_lost drop\n",
                                        "counter requests_lost {}\ncounter chunks_lost {}\n"));
    fault::sleep_until(hole_opened, HOLE_SECONDS);
    long requests_lost = fault::counter_packets("requests_lost");
    fault::clear_rules();

    ASSERT_EQ(harness::wait_exit(client, EXIT_DEADLINE), 0) << harness::read_stdout(client);
    expect_received_intact();
    EXPECT_EQ(requests_lost, 2);
    EXPECT_EQ(harness::read_stdout(client), client_output(3, CHUNK_COUNT - CHUNKS_BEFORE_HOLE));
    EXPECT_EQ(harness::read_stdout(server), SETUP + INITIAL + RETRANSMIT);
}

// The server killed after only part of its first answer reached the client,
// and started again. The first 100 chunks pass; the rest are dropped on their
// way in (the header is the chunk number in four ASCII digits, and digits
// compare as numbers, so the rule drops 0101 to 1024). The server is killed
// once all of them are gone; a new one, started in another directory with the
// same file, answers the client's retransmit request for the other 924.
TEST_F(DisruptionTest, ServerKilledAfterAPartialAnswerAndStartedAgain)
{
    constexpr int CHUNKS_PASSED = 100;
    fault::set_rules(fault::input_chain("udp sport " + PORT + " @th,64,32 >= 0x30313031 counter name cut drop\n"
                                        "udp sport " + PORT + " counter name passed\n",
                                        "counter cut {}\ncounter passed {}\n"));
    server = harness::start_server(SERVER_BIN, server_dir, content);
    client = harness::start_program(CLIENT_BIN, client_dir, client_dir);
    ASSERT_TRUE(fault::wait_for_counter("cut", CHUNK_COUNT - CHUNKS_PASSED, STEP_DEADLINE));
    harness::stop_program(server);
    EXPECT_EQ(server.exit_status, 128 + SIGKILL);
    EXPECT_EQ(fault::counter_packets("passed"), CHUNKS_PASSED);
    fault::set_rules(fault::input_chain("udp sport " + PORT + " counter name resent\n", "counter resent {}\n"));

    std::string second_dir = server_dir + "/again";
    ASSERT_EQ(mkdir(second_dir.c_str(), 0700), 0) << std::strerror(errno);
    restarted_server = harness::start_server(SERVER_BIN, second_dir, content);

    ASSERT_EQ(harness::wait_exit(client, EXIT_DEADLINE), 0) << harness::read_stdout(client);
    expect_received_intact();
    EXPECT_EQ(harness::read_stdout(client), client_output(1, CHUNK_COUNT - CHUNKS_PASSED));
    EXPECT_EQ(harness::read_stdout(server), SETUP + INITIAL);
    EXPECT_EQ(harness::read_stdout(restarted_server), SETUP + RETRANSMIT);
    // The new server sent exactly the chunks the first one's answer lost.
    EXPECT_EQ(fault::counter_packets("resent"), CHUNK_COUNT - CHUNKS_PASSED);
}

// The client started 8 s before the server: its INI and its first retransmit
// request (after 5 s) find no server; the second (after 10 s) is answered.
TEST_F(DisruptionTest, ClientStartedEightSecondsBeforeTheServer)
{
    constexpr double HEAD_START_SECONDS = 8;
    fault::set_rules(fault::input_chain("udp dport " + PORT + " counter name requests\n", "counter requests {}\n"));
    client = harness::start_program(CLIENT_BIN, client_dir, client_dir);
    ASSERT_TRUE(harness::wait_for_output(client, LISTENING, STEP_DEADLINE));
    timespec client_started = harness::now();
    fault::sleep_until(client_started, HEAD_START_SECONDS);
    EXPECT_EQ(fault::counter_packets("requests"), 2) << "the INI and one retransmit request";
    server = harness::start_server(SERVER_BIN, server_dir, content);

    ASSERT_EQ(harness::wait_exit(client, EXIT_DEADLINE), 0) << harness::read_stdout(client);
    expect_received_intact();
    EXPECT_EQ(fault::counter_packets("requests"), 3);
    EXPECT_EQ(harness::read_stdout(client), client_output(2, CHUNK_COUNT));
    EXPECT_EQ(harness::read_stdout(server), SETUP + RETRANSMIT);
}

}  // namespace
