// The real server against a scripted client on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "protocol.h"

namespace {

using harness::bytes;
using harness::chunk;

const std::string STARTUP_OUTPUT = "SETUP: Socket Created\nSETUP: Bind Completed \n\n";
// Long enough for a whole answer to arrive, also under the sanitizers.
constexpr int ANSWER_IDLE_MS = 1500;

std::vector<int> numbers_of(const std::vector<chunk>& chunks)
{
    std::vector<int> out;
    for (const auto& c : chunks)
        out.push_back(c.number);
    return out;
}

// A table of 1025 entries (0..1024) that marks every chunk received.
bytes all_received_table()
{
    bytes table(CHUNK_COUNT + 1, ENTRY_RECEIVED);
    table[0] = 0;
    return table;
}

class ServerTest : public testing::Test {
protected:
    void SetUp() override { dir = harness::make_temp_dir(); }
    void TearDown() override
    {
        harness::stop_program(server);
        harness::remove_tree(dir);
    }
    void start(const bytes& served)
    {
        content = served;
        server = harness::start_server(SERVER_BIN, dir, content);
        peer = harness::udp_socket(0);
    }
    void send(const bytes& datagram, int from_fd = -1)
    {
        harness::send_to(from_fd < 0 ? peer : from_fd, server_addr, datagram.data(), datagram.size());
    }
    void send_text(const char* text) { send(bytes(text, text + std::strlen(text))); }
    std::vector<chunk> answer(int fd = -1) { return harness::collect_chunks(fd < 0 ? peer : fd, ANSWER_IDLE_MS); }

    std::string dir;
    bytes content;
    harness::program server;
    int peer = -1;
    sockaddr_in server_addr = harness::loopback_address(SERVER_PORT);
};

TEST_F(ServerTest, StartUpLinesAreExact)
{
    start(harness::random_bytes(IMAGE_SIZE, 1));
    EXPECT_EQ(harness::read_stdout(server), STARTUP_OUTPUT);
    EXPECT_EQ(harness::read_stderr(server), "");
}

TEST_F(ServerTest, InitialRequestGetsEveryChunkInOrderFromTheFile)
{
    start(harness::random_bytes(IMAGE_SIZE, 2));
    send_text("INI");
    auto got = answer();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(CHUNK_COUNT));
    for (const auto& c : got)
        ASSERT_EQ(c.payload.size(), static_cast<std::size_t>(CHUNK_SIZE)) << "chunk " << c.number;
    EXPECT_TRUE(got == harness::expected_chunks(content, harness::all_chunk_numbers()));
    EXPECT_EQ(harness::read_stdout(server), STARTUP_OUTPUT + "Initial Send Request Received\n");
}

TEST_F(ServerTest, HeaderIsFourDigitsOnTheWire)
{
    start(harness::random_bytes(IMAGE_SIZE, 3));
    send_text("INI");
    unsigned char buffer[DATAGRAM_MAX + 16];
    std::vector<std::string> headers;
    for (int i = 0; i < CHUNK_COUNT; ++i) {
        ssize_t n = harness::receive(peer, buffer, sizeof(buffer), ANSWER_IDLE_MS);
        ASSERT_EQ(n, DATAGRAM_MAX);
        headers.emplace_back(reinterpret_cast<char*>(buffer), HEADER_SIZE);
    }
    EXPECT_EQ(headers[0], "0001");
    EXPECT_EQ(headers[6], "0007");
    EXPECT_EQ(headers[998], "0999");
    EXPECT_EQ(headers[1023], "1024");
}

TEST_F(ServerTest, FileSizeShapesTheAnswer)
{
    // 5000 bytes: chunks 1-4 full, chunk 5 holds 904 bytes, the rest is the
    // header alone. Past 1 MiB nothing is sent. An empty file still gives
    // 1024 datagrams.
    struct {
        std::size_t size;
        std::size_t chunk5_payload;
        std::size_t last_payload;
    } cases[] = {
        {5000, 904, 0},
        {0, 0, 0},
        {IMAGE_SIZE - 1, CHUNK_SIZE, CHUNK_SIZE - 1},
        {IMAGE_SIZE + 5000, CHUNK_SIZE, CHUNK_SIZE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("file of " + std::to_string(c.size) + " bytes");
        harness::stop_program(server);
        start(harness::random_bytes(c.size, static_cast<unsigned>(c.size)));
        send_text("INI");
        auto got = answer();
        ASSERT_EQ(got.size(), static_cast<std::size_t>(CHUNK_COUNT));
        EXPECT_EQ(got[4].payload.size(), c.chunk5_payload);
        EXPECT_EQ(got[1023].payload.size(), c.last_payload);
        EXPECT_TRUE(got == harness::expected_chunks(content, harness::all_chunk_numbers()));
    }
}

TEST_F(ServerTest, TwoInitialRequestsGetTwoFullAnswers)
{
    start(harness::random_bytes(IMAGE_SIZE, 4));
    send_text("INI");
    send_text("INI");
    auto got = answer();
    auto once = harness::expected_chunks(content, harness::all_chunk_numbers());
    auto twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(got.size(), twice.size());
    EXPECT_TRUE(got == twice);
    EXPECT_EQ(harness::read_stdout(server),
              STARTUP_OUTPUT + "Initial Send Request Received\nInitial Send Request Received\n");
}

TEST_F(ServerTest, RetransmitSendsExactlyTheUnmarkedChunksAndTheLast)
{
    start(harness::random_bytes(IMAGE_SIZE, 5));
    bytes table = all_received_table();
    table[3] = 0;
    table[600] = 2;
    table[1000] = 255;
    table[1023] = 0;
    send(harness::retransmit_request(table));
    auto got = answer();
    EXPECT_EQ(numbers_of(got), (std::vector<int>{3, 600, 1000, 1023, 1024}));
    EXPECT_TRUE(got == harness::expected_chunks(content, {3, 600, 1000, 1023, 1024}));
    EXPECT_EQ(harness::read_stdout(server), STARTUP_OUTPUT + "Retransmit Request Received\n");
}

TEST_F(ServerTest, RetransmitWithEverythingMarkedSendsOnlyTheLastChunk)
{
    start(harness::random_bytes(IMAGE_SIZE, 6));
    send(harness::retransmit_request(all_received_table()));
    EXPECT_EQ(numbers_of(answer()), std::vector<int>{1024});
}

TEST_F(ServerTest, ShortRetransmitNeverReusesAnEarlierRequest)
{
    start(harness::random_bytes(IMAGE_SIZE, 7));
    // A full request marking everything received fills the server's buffer
    // with 1s; the shorter requests after it must not see them.
    bytes full = harness::retransmit_request(all_received_table());
    send(full);
    EXPECT_EQ(numbers_of(answer()), std::vector<int>{1024});

    bytes short_request(full.begin(), full.begin() + 104);  // entries 0..99
    send(short_request);
    std::vector<int> expected;
    for (int k = 100; k <= CHUNK_COUNT; ++k)
        expected.push_back(k);
    EXPECT_EQ(numbers_of(answer()), expected);

    send(full);
    EXPECT_EQ(numbers_of(answer()), std::vector<int>{1024});
    send_text("REQ");
    EXPECT_EQ(numbers_of(answer()), harness::all_chunk_numbers());
}

TEST_F(ServerTest, EachRequesterGetsItsOwnAnswer)
{
    start(harness::random_bytes(IMAGE_SIZE, 8));
    int other = harness::udp_socket(0);
    bytes table = all_received_table();
    table[9] = 0;
    send_text("INI");
    send(harness::retransmit_request(table), other);
    EXPECT_TRUE(answer() == harness::expected_chunks(content, harness::all_chunk_numbers()));
    EXPECT_EQ(numbers_of(answer(other)), (std::vector<int>{9, 1024}));
}

TEST_F(ServerTest, OtherDatagramsGetNoAnswerAndNoMessage)
{
    start(harness::random_bytes(IMAGE_SIZE, 9));
    std::vector<bytes> junk = {
        {'I'}, {'I', 'N'}, {'R', 'E'}, {'i', 'n', 'i'}, {'X', 'Y', 'Z', 'W'}, {'0', '0', '0', '1', 'a'},
        bytes(DATAGRAM_MAX, 0xFF), {0},
    };
    for (const auto& d : junk)
        send(d);
    EXPECT_TRUE(answer().empty());
    send_text("INI");
    EXPECT_EQ(answer().size(), static_cast<std::size_t>(CHUNK_COUNT));
    EXPECT_EQ(harness::read_stdout(server), STARTUP_OUTPUT + "Initial Send Request Received\n");
    EXPECT_EQ(harness::read_stderr(server), "");
}

TEST(ServerStartUp, MissingDataFileIsAnError)
{
    std::string dir = harness::make_temp_dir();
    auto server = harness::start_program(SERVER_BIN, dir, dir);
    EXPECT_EQ(harness::wait_exit(server, 10), 1);
    harness::stop_program(server);
    EXPECT_EQ(harness::read_stdout(server), STARTUP_OUTPUT);
    EXPECT_EQ(harness::read_stderr(server),
              "server: cannot open \"ugbits.txt\" in the working directory: No such file or directory\n");
    harness::remove_tree(dir);
}

TEST(ServerStartUp, BusyPortIsAnError)
{
    std::string first_dir = harness::make_temp_dir();
    std::string second_dir = harness::make_temp_dir();
    auto first = harness::start_server(SERVER_BIN, first_dir, harness::random_bytes(100, 1));
    harness::write_file(second_dir + "/ugbits.txt", harness::random_bytes(100, 2));
    auto second = harness::start_program(SERVER_BIN, second_dir, second_dir);
    EXPECT_EQ(harness::wait_exit(second, 10), 1);
    harness::stop_program(second);
    EXPECT_EQ(harness::read_stdout(second), "SETUP: Socket Created\n");
    EXPECT_EQ(harness::read_stderr(second), "server: cannot bind UDP port 60019: Address already in use\n");
    harness::stop_program(first);
    harness::remove_tree(first_dir);
    harness::remove_tree(second_dir);
}

}  // namespace

namespace {

TEST(ServerStartUp, SocketThatCannotBeCreatedIsAnError)
{
    std::string dir = harness::make_temp_dir();
    harness::write_file(dir + "/ugbits.txt", harness::random_bytes(100, 1));
    auto server = harness::start_program(SERVER_BIN, dir, dir, harness::failing("socket"));
    EXPECT_EQ(harness::wait_exit(server, 10), 1);
    harness::stop_program(server);
    EXPECT_EQ(harness::read_stdout(server), "");
    EXPECT_EQ(harness::read_stderr(server), "server: cannot create UDP socket: Permission denied\n");
    harness::remove_tree(dir);
}

TEST(ServerLoop, FailedReceiveIsReportedAndTheServerGoesOn)
{
    std::string dir = harness::make_temp_dir();
    harness::write_file(dir + "/ugbits.txt", harness::random_bytes(IMAGE_SIZE, 11));
    auto server = harness::start_program(SERVER_BIN, dir, dir, harness::failing("recvfrom"));
    ASSERT_TRUE(harness::wait_for_output(server, STARTUP_OUTPUT, 10));
    timespec start = harness::now();
    while (harness::read_stderr(server).empty() && harness::seconds_since(start) < 10)
        usleep(10000);
    EXPECT_EQ(harness::read_stderr(server), "Receive Failed: Cannot allocate memory\n");

    int peer = harness::udp_socket(0);
    sockaddr_in server_addr = harness::loopback_address(SERVER_PORT);
    harness::send_to(peer, server_addr, "INI", 3);
    EXPECT_EQ(harness::collect_chunks(peer, ANSWER_IDLE_MS).size(), static_cast<std::size_t>(CHUNK_COUNT));
    EXPECT_EQ(harness::read_stdout(server), STARTUP_OUTPUT + "Initial Send Request Received\n");
    harness::stop_program(server);
    close(peer);
    harness::remove_tree(dir);
}

}  // namespace
