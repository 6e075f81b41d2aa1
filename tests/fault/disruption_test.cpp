// The real server and client through deterministic disruptions: the
// handshake lost, a black hole in the middle of a transfer, the server killed
// in the middle of its answer and started again, the client started before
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
        if (fifo_fd >= 0)
            close(fifo_fd);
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
    int fifo_fd = -1;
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

// Opens the write end of the FIFO at path once a reader has it open. -1 on
// timeout.
int open_fifo_writer(const std::string& path, double seconds)
{
    timespec start = harness::now();
    do {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0 || errno != ENXIO)
            return fd;
        usleep(10000);
    } while (harness::seconds_since(start) < seconds);
    return -1;
}

// Writes all of data to the non-blocking fd, waiting for room against the
// deadline. False when it could not.
bool write_all(int fd, const unsigned char* data, std::size_t length, double seconds)
{
    timespec start = harness::now();
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN)
            return false;
        pollfd pfd{fd, POLLOUT, 0};
        int left_ms = static_cast<int>((seconds - harness::seconds_since(start)) * 1000);
        if (left_ms <= 0 || poll(&pfd, 1, left_ms) <= 0)
            return false;
    }
    return true;
}

// The server killed in the middle of its first answer and started again. On
// loopback a whole answer takes milliseconds, too fast to kill it at a chosen
// point; so the first server reads its file from a FIFO that holds only the
// first 100 chunks. It sends those and blocks reading chunk 101: it is
// killed there, mid-answer, every time. A new server, with the whole file,
// answers the client's retransmit request for the other 924.
TEST_F(DisruptionTest, ServerKilledDuringFirstAnswerAndStartedAgain)
{
    constexpr int CHUNKS_SENT = 100;
    // A write to the FIFO after the server's death must fail, not kill the test.
    ASSERT_NE(signal(SIGPIPE, SIG_IGN), SIG_ERR);
    fault::set_rules(fault::input_chain("udp sport " + PORT + " counter name chunks\n", "counter chunks {}\n"));
    std::string fifo = server_dir + "/ugbits.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    server = harness::start_program(SERVER_BIN, server_dir, server_dir);
    ASSERT_TRUE(harness::wait_for_output(server, SETUP, STEP_DEADLINE));
    fifo_fd = open_fifo_writer(fifo, STEP_DEADLINE);
    ASSERT_GE(fifo_fd, 0) << std::strerror(errno);

    client = harness::start_program(CLIENT_BIN, client_dir, client_dir);
    ASSERT_TRUE(harness::wait_for_output(server, INITIAL, STEP_DEADLINE));
    ASSERT_TRUE(write_all(fifo_fd, content.data(), static_cast<std::size_t>(CHUNKS_SENT) * CHUNK_SIZE, STEP_DEADLINE));
    ASSERT_TRUE(fault::wait_for_counter("chunks", CHUNKS_SENT, STEP_DEADLINE));
    harness::stop_program(server);
    EXPECT_EQ(server.exit_status, 128 + SIGKILL);
    EXPECT_EQ(fault::counter_packets("chunks"), CHUNKS_SENT);

    std::string second_dir = server_dir + "/again";
    ASSERT_EQ(mkdir(second_dir.c_str(), 0700), 0) << std::strerror(errno);
    restarted_server = harness::start_server(SERVER_BIN, second_dir, content);

    ASSERT_EQ(harness::wait_exit(client, EXIT_DEADLINE), 0) << harness::read_stdout(client);
    expect_received_intact();
    EXPECT_EQ(harness::read_stdout(client), client_output(1, CHUNK_COUNT - CHUNKS_SENT));
    EXPECT_EQ(harness::read_stdout(server), SETUP + INITIAL);
    EXPECT_EQ(harness::read_stdout(restarted_server), SETUP + RETRANSMIT);
    // The new server sent exactly the chunks the first one had not.
    EXPECT_EQ(fault::counter_packets("chunks"), CHUNK_COUNT);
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
