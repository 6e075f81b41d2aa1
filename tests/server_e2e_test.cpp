// SPDX-License-Identifier: MIT
// The real server against a scripted client. Each answer is collected by the
// number of datagrams it must hold, plus a short look for one too many.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "expected_output.h"
#include "harness.h"
#include "protocol.h"

namespace {

using harness::bytes;
using harness::chunk;
using harness::numbers_of;

// A table of 1025 entries (0..1024) that marks every chunk received.
bytes all_received_table()
{
    bytes table(CHUNK_COUNT + 1, ENTRY_RECEIVED);
    table[0] = 0;
    return table;
}

bytes text(const char* s) { return bytes(s, s + std::strlen(s)); }

class ServerTest : public testing::Test {
protected:
    void SetUp() override { dir = harness::make_temp_dir(); }
    void TearDown() override
    {
        harness::stop_program(server);
        for (int fd : sockets)
            close(fd);
        harness::remove_tree(dir);
    }
    // Starts the server serving content (stopping one already running) and
    // opens the scripted client's socket.
    void start(const bytes& served, const harness::launch_options& options = {})
    {
        harness::stop_program(server);
        content = served;
        if (options.preload.empty()) {
            server = harness::start_server(SERVER_BIN, dir, content);
        } else {
            harness::write_file(dir + "/ugbits.txt", content);
            server = harness::start_program(SERVER_BIN, dir, dir, options);
            ASSERT_TRUE(harness::wait_for_output(server, expected::SERVER_SETUP, 10));
        }
        if (peer < 0)
            peer = socket_at(0);
    }
    int socket_at(int port, const std::string& address = "127.0.0.1")
    {
        sockets.push_back(harness::udp_socket(port, address));
        return sockets.back();
    }
    void send(const bytes& datagram, int from_fd = -1)
    {
        harness::send_to(from_fd < 0 ? peer : from_fd, server_addr, datagram.data(), datagram.size());
    }
    std::vector<chunk> answer(std::size_t expected, int fd = -1)
    {
        return harness::collect_answer(fd < 0 ? peer : fd, expected);
    }
    std::vector<chunk> whole_file() const { return harness::expected_chunks(content, harness::all_chunk_numbers()); }

    std::string dir;
    bytes content;
    harness::program server;
    int peer = -1;
    std::vector<int> sockets;
    sockaddr_in server_addr = harness::loopback_address(SERVER_PORT);
};

TEST_F(ServerTest, InitialRequestGetsEveryChunkInOrderFromTheFile)
{
    start(harness::random_bytes(IMAGE_SIZE, 2));
    send(text("INI"));
    auto got = answer(CHUNK_COUNT);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(CHUNK_COUNT));
    for (const auto& c : got)
        ASSERT_EQ(c.payload.size(), static_cast<std::size_t>(CHUNK_SIZE)) << "chunk " << c.number;
    EXPECT_TRUE(got == whole_file());
    EXPECT_EQ(harness::read_stdout(server), expected::SERVER_SETUP + expected::INITIAL);
    EXPECT_EQ(harness::read_stderr(server), "");
}

TEST_F(ServerTest, HeaderIsFourDigitsOnTheWire)
{
    start(harness::random_bytes(IMAGE_SIZE, 3));
    send(text("INI"));
    unsigned char buffer[DATAGRAM_MAX + 16];
    std::vector<std::string> headers;
    for (int i = 0; i < CHUNK_COUNT; ++i) {
        ssize_t n = harness::receive(peer, buffer, sizeof(buffer), harness::ANSWER_DEADLINE_MS);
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
        start(harness::random_bytes(c.size, static_cast<unsigned>(c.size)));
        send(text("INI"));
        auto got = answer(CHUNK_COUNT);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(CHUNK_COUNT));
        EXPECT_EQ(got[4].payload.size(), c.chunk5_payload);
        EXPECT_EQ(got[1023].payload.size(), c.last_payload);
        EXPECT_TRUE(got == whole_file());
    }
}

TEST_F(ServerTest, TwoInitialRequestsGetTwoFullAnswers)
{
    start(harness::random_bytes(IMAGE_SIZE, 4));
    send(text("INI"));
    send(text("INI"));
    auto got = answer(2 * CHUNK_COUNT);
    auto twice = whole_file();
    auto once = whole_file();
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(got.size(), twice.size());
    EXPECT_TRUE(got == twice);
    EXPECT_EQ(harness::read_stdout(server), expected::SERVER_SETUP + expected::INITIAL + expected::INITIAL);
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
    auto got = answer(5);
    EXPECT_EQ(numbers_of(got), (std::vector<int>{3, 600, 1000, 1023, 1024}));
    EXPECT_TRUE(got == harness::expected_chunks(content, {3, 600, 1000, 1023, 1024}));
    EXPECT_EQ(harness::read_stdout(server), expected::SERVER_SETUP + expected::RETRANSMIT);
}

TEST_F(ServerTest, ShortRetransmitNeverReusesAnEarlierRequest)
{
    start(harness::random_bytes(IMAGE_SIZE, 7));
    // A full request marking everything received gets the last chunk alone,
    // and fills the server's buffer with 1s; the shorter requests after it
    // must not see them.
    bytes full = harness::retransmit_request(all_received_table());
    send(full);
    EXPECT_EQ(numbers_of(answer(1)), std::vector<int>{1024});

    bytes short_request(full.begin(), full.begin() + 104);  // entries 0..99
    send(short_request);
    std::vector<int> expected;
    for (int k = 100; k <= CHUNK_COUNT; ++k)
        expected.push_back(k);
    EXPECT_EQ(numbers_of(answer(expected.size())), expected);

    send(full);
    EXPECT_EQ(numbers_of(answer(1)), std::vector<int>{1024});
    send(text("REQ"));
    EXPECT_EQ(numbers_of(answer(CHUNK_COUNT)), harness::all_chunk_numbers());
}

TEST_F(ServerTest, EachRequesterGetsItsOwnAnswer)
{
    start(harness::random_bytes(IMAGE_SIZE, 8));
    int other = socket_at(0);
    bytes table = all_received_table();
    table[9] = 0;
    send(text("INI"));
    send(harness::retransmit_request(table), other);
    EXPECT_TRUE(answer(CHUNK_COUNT) == whole_file());
    EXPECT_EQ(numbers_of(answer(2, other)), (std::vector<int>{9, 1024}));
}

// Requests are told apart by all three bytes of their tag: tags one byte off
// either tag, at each of the three places, alone and as long as a retransmit
// request, are neither kind. They get no answer and no status line; the
// initial request after them gets exactly one whole answer.
TEST_F(ServerTest, OtherDatagramsGetNoAnswerAndNoMessage)
{
    start(harness::random_bytes(IMAGE_SIZE, 9));
    std::vector<bytes> junk = {
        {'I'}, {'I', 'N'}, {'R', 'E'}, text("ini"), text("XYZW"), text("0001a"), bytes(DATAGRAM_MAX, 0xFF), {0},
    };
    for (const char* near_miss : {"INJ", "IN\0", "IMI", "JNI", "REP", "RE\0", "RFQ", "SEQ"}) {
        bytes tag(near_miss, near_miss + TAG_SIZE);
        junk.push_back(tag);
        tag.resize(RETRANSMIT_REQUEST_SIZE, 0);
        junk.push_back(tag);
    }
    for (const auto& d : junk)
        send(d);
    send(text("INI"));
    EXPECT_TRUE(answer(CHUNK_COUNT) == whole_file());
    EXPECT_EQ(harness::read_stdout(server), expected::SERVER_SETUP + expected::INITIAL);
    EXPECT_EQ(harness::read_stderr(server), "");
}

// The server listens on every local address, not on the loopback address
// alone: a request to another address of this host is answered from there.
TEST_F(ServerTest, AnswersOnEveryLocalAddress)
{
    const char OTHER_ADDRESS[] = "192.0.2.1";
    harness::add_local_address(OTHER_ADDRESS);
    start(harness::random_bytes(IMAGE_SIZE, 10));
    int there = socket_at(0, OTHER_ADDRESS);
    server_addr = harness::ipv4_address(OTHER_ADDRESS, SERVER_PORT);
    send(text("INI"), there);
    EXPECT_TRUE(answer(CHUNK_COUNT, there) == whole_file());
    EXPECT_EQ(harness::read_stdout(server), expected::SERVER_SETUP + expected::INITIAL);
}

// A receive that fails after a request was served is reported, and nothing
// is made of the bytes the buffer still holds from that request: the failed
// receive gets no answer, and the server goes on serving.
TEST_F(ServerTest, FailedReceiveIsReportedAndAnsweredWithNothing)
{
    start(harness::random_bytes(IMAGE_SIZE, 11), harness::failing("recvmsg#2"));
    send(text("INI"));
    EXPECT_TRUE(answer(CHUNK_COUNT) == whole_file());
    ASSERT_TRUE(harness::wait_for_stderr(server, "\n", 10));
    EXPECT_EQ(harness::read_stderr(server), "Receive Failed: Cannot allocate memory\n");
    EXPECT_TRUE(harness::nothing_arrives(peer, harness::IDLE_CHECK_MS)) << "an answer to the failed receive";

    send(harness::retransmit_request(all_received_table()));
    EXPECT_EQ(numbers_of(answer(1)), std::vector<int>{1024});
    EXPECT_EQ(harness::read_stdout(server), expected::SERVER_SETUP + expected::INITIAL + expected::RETRANSMIT);
}

}  // namespace
