// SPDX-License-Identifier: MIT
// The real server against a scripted client. Each answer is collected by the
// number of datagrams it must hold, plus a short look for one too many.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
    // Collects an answer; every datagram of it must come from the address
    // and port the requests were sent to, as a client accepts chunks only
    // from there.
    std::vector<chunk> answer(std::size_t expected, int fd = -1)
    {
        std::vector<sockaddr_in> sources;
        std::vector<chunk> got = harness::collect_answer(fd < 0 ? peer : fd, expected, &sources);
        int strays = 0;
        for (const sockaddr_in& from : sources)
            strays += from.sin_addr.s_addr != server_addr.sin_addr.s_addr || from.sin_port != server_addr.sin_port;
        EXPECT_EQ(strays, 0) << strays << " of " << sources.size() << " datagrams came from another address or port than "
                             << inet_ntoa(server_addr.sin_addr) << ":" << ntohs(server_addr.sin_port);
        return got;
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
    // Asked from 127.0.0.1, the kernel would pick 127.0.0.1 for an answer
    // whose source is left to it.
    int there = socket_at(0);
    server_addr = harness::ipv4_address(OTHER_ADDRESS, SERVER_PORT);
    send(text("INI"), there);
    EXPECT_TRUE(answer(CHUNK_COUNT, there) == whole_file());
    // The next request, to the loopback address, is answered from there.
    server_addr = harness::loopback_address(SERVER_PORT);
    send(harness::retransmit_request(all_received_table()), there);
    EXPECT_EQ(numbers_of(answer(1, there)), std::vector<int>{1024});
    EXPECT_EQ(harness::read_stdout(server), expected::SERVER_SETUP + expected::INITIAL + expected::RETRANSMIT);
}

// An answer reads what the file holds when it is sent: after the file has
// been rewritten in place, a retransmit answer carries the new bytes. A file
// put in its place under the same name is not the file the server opened,
// which it goes on serving.
TEST_F(ServerTest, AnswersReadTheFileAsItIsWhenTheyAreSent)
{
    start(harness::random_bytes(IMAGE_SIZE, 12));
    send(text("INI"));
    EXPECT_TRUE(answer(CHUNK_COUNT) == whole_file());

    const bytes rewritten = harness::random_bytes(IMAGE_SIZE, 13);
    const int fd = open((dir + "/ugbits.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(pwrite(fd, rewritten.data(), rewritten.size(), 0), static_cast<ssize_t>(rewritten.size()));
    close(fd);
    content = rewritten;
    // One chunk near the end, which the full answer read last.
    bytes table = all_received_table();
    table[1000] = ENTRY_MISSING;
    send(harness::retransmit_request(table));
    EXPECT_TRUE(answer(2) == harness::expected_chunks(content, {1000, 1024}))
        << "a retransmit answer sent bytes the file no longer holds";

    harness::write_file(dir + "/replacement", harness::random_bytes(IMAGE_SIZE, 14));
    ASSERT_EQ(rename((dir + "/replacement").c_str(), (dir + "/ugbits.txt").c_str()), 0) << std::strerror(errno);
    send(text("INI"));
    EXPECT_TRUE(answer(CHUNK_COUNT) == whole_file()) << "the file opened at start-up is the one served";
    EXPECT_EQ(harness::read_stderr(server), "");
}

// With its standard output a pipe whose reader has gone, the server drops
// its status lines and goes on serving.
TEST_F(ServerTest, KeepsServingAfterItsOutputPipeCloses)
{
    content = harness::random_bytes(IMAGE_SIZE, 15);
    harness::write_file(dir + "/ugbits.txt", content);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0) << std::strerror(errno);
    server.stderr_path = dir + "/stderr";
    server.pid = fork();
    ASSERT_GE(server.pid, 0) << std::strerror(errno);
    if (server.pid == 0) {
        const int err = open(server.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || chdir(dir.c_str()) != 0 || dup2(out[1], STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
            _exit(127);
        execl(SERVER_BIN, SERVER_BIN, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string lines;
    char buffer[256];
    while (lines.size() < expected::SERVER_SETUP.size()) {
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        ASSERT_GT(n, 0) << "the server's output ended before its start-up lines";
        lines.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(lines, expected::SERVER_SETUP);
    close(out[0]);

    peer = socket_at(0);
    for (int round = 1; round <= 2; ++round) {
        send(text("INI"));
        EXPECT_TRUE(answer(CHUNK_COUNT) == whole_file()) << "answer " << round;
    }
    int status = 0;
    EXPECT_EQ(waitpid(server.pid, &status, WNOHANG), 0) << "the server ended, status " << status;
    EXPECT_EQ(harness::read_stderr(server), "");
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
