// SPDX-License-Identifier: MIT
// The base of the tests that run the real client against a scripted server:
// a socket at the server's port in the test's network namespace, a working
// directory for the client, and the steps each such test takes (start the
// client and take its "INI", send chunks of the content, read its requests,
// check how it ended).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "expected_output.h"
#include "harness.h"
#include "protocol.h"
#include "side_by_side.h"

namespace scripted_server {

// Bounds that only end a hung test.
inline constexpr double EXIT_DEADLINE = 30.0;
inline constexpr int REQUEST_WAIT_MS = 15000;

class ScriptedServerTest : public testing::Test {
protected:
    using bytes = harness::bytes;

    explicit ScriptedServerTest(unsigned content_seed) : content(harness::random_bytes(IMAGE_SIZE, content_seed)) {}

    void SetUp() override { start_afresh(); }
    void TearDown() override
    {
        harness::stop_program(client);
        for (int fd : {server_fd, other_fd})
            if (fd >= 0)
                close(fd);
        harness::remove_tree(dir);
    }

    // Forgets the client, the directory and the sockets so far (closed by
    // TearDown, or, in a process forked from the case, left to the parent:
    // a socket bound in the parent's namespace would hear nothing from a
    // client started in the child's), and takes a directory, an output path
    // and a server socket at the server's port of its own.
    void start_afresh()
    {
        client = harness::program{};
        server_fd = -1;
        other_fd = -1;
        client_addr = sockaddr_in{};
        dir = harness::make_temp_dir();
        output_path = dir + "/received_ugbits.txt";
        server_fd = harness::udp_socket(SERVER_PORT);
    }

    // Starts the client and takes its "INI", learning its address.
    void start_client(const char* binary, const harness::launch_options& options = {})
    {
        client = harness::start_program(binary, dir, dir, options);
        bytes request = next_request(REQUEST_WAIT_MS);
        ASSERT_EQ(std::string(request.begin(), request.end()), "INI");
        ASSERT_TRUE(harness::wait_for_output(client, expected::LISTENING, 10));
    }
    // The next datagram the client sends to the server.
    bytes next_request(int timeout_ms)
    {
        unsigned char buffer[DATAGRAM_MAX + 64];
        ssize_t n = harness::receive(server_fd, buffer, sizeof(buffer), timeout_ms, &client_addr);
        return n < 0 ? bytes{} : bytes(buffer, buffer + std::min<std::size_t>(n, sizeof(buffer)));
    }
    void send_chunk(int k, const bytes& payload, int from_fd = -1)
    {
        bytes d(HEADER_SIZE + payload.size());
        format_chunk_header(k, d.data());
        std::copy(payload.begin(), payload.end(), d.begin() + HEADER_SIZE);
        send_raw(d, from_fd);
    }
    void send_raw(const bytes& d, int from_fd = -1)
    {
        harness::send_to(from_fd < 0 ? server_fd : from_fd, client_addr, d.data(), d.size());
    }
    bytes payload_of(int k) const
    {
        auto begin = content.begin() + chunk_offset(k);
        return bytes(begin, begin + CHUNK_SIZE);
    }
    // Whole chunks of the content, in the order given.
    void send_chunks(const std::vector<int>& numbers, int from_fd = -1)
    {
        for (int k : numbers)
            send_chunk(k, payload_of(k), from_fd);
    }
    // The client ended with status 0, these lines and expected_file (by
    // default the whole content) as its output.
    void expect_success(const std::string& expected_stdout, const bytes& expected_file)
    {
        EXPECT_EQ(harness::wait_exit(client, EXIT_DEADLINE), 0) << harness::read_stderr(client);
        EXPECT_EQ(harness::read_stdout(client), expected_stdout);
        EXPECT_EQ(harness::read_stderr(client), "");
        ASSERT_TRUE(harness::file_exists(output_path));
        EXPECT_TRUE(harness::read_file(output_path) == expected_file) << "output differs";
    }
    void expect_success(const std::string& expected_stdout) { expect_success(expected_stdout, content); }

    // Runs the variants all at once, each in a process forked from the case
    // (side_by_side.h) with a network namespace, a directory and a server
    // socket of its own; each child then stops the client it started and
    // removes its directory (TearDown). The case fails for every child that
    // failed.
    void run_side_by_side(const std::vector<side_by_side::variant>& variants)
    {
        side_by_side::run(variants, {[this] { start_afresh(); }, [this] { TearDown(); }});
    }

    std::string dir;
    std::string output_path;
    int server_fd = -1;
    int other_fd = -1;
    sockaddr_in client_addr{};
    bytes content;
    harness::program client;
};

}  // namespace scripted_server
