// SPDX-License-Identifier: MIT
// The real server against a scripted client, where the scripted-peer suite
// (tests/conformance) cannot go: system calls made to fail, an output pipe
// whose reader has gone. Each answer is collected by the number of datagrams
// it must hold, plus a short look for one too many.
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
        server = harness::start_server(SERVER_BIN, dir, content, options);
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

// A datagram from port 0 (possible only from a raw socket) cannot be
// answered: the kernel refuses every send to that port. The server takes it
// for nothing at all: no status line, no message, and the next requester is
// served as ever. The requests are read in order, so once the next answer
// is in, the one from port 0 has been dealt with.
TEST_F(ServerTest, ARequestFromPortZeroGetsNothingAndTheServerGoesOn)
{
    start(harness::random_bytes(IMAGE_SIZE, 16));
    const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    ASSERT_GE(raw, 0) << "raw socket: " << std::strerror(errno);
    sockets.push_back(raw);
    // The UDP header by hand (source port 0, no checksum), then "INI"; the
    // kernel adds the IP header.
    unsigned char datagram[8 + 3] = {0, 0, SERVER_PORT >> 8, SERVER_PORT & 0xFF, 0, sizeof(datagram), 0, 0, 'I', 'N', 'I'};
    ASSERT_EQ(sendto(raw, datagram, sizeof(datagram), 0, reinterpret_cast<const sockaddr*>(&server_addr),
                     sizeof(server_addr)),
              static_cast<ssize_t>(sizeof(datagram)))
        << std::strerror(errno);
    send(text("INI"));
    EXPECT_TRUE(answer(CHUNK_COUNT) == whole_file());
    EXPECT_EQ(harness::read_stdout(server), expected::SERVER_SETUP + expected::INITIAL);
    EXPECT_EQ(harness::read_stderr(server), "");
    EXPECT_EQ(harness::wait_exit(server, 0), -1) << "the server ended";
}

}  // namespace
