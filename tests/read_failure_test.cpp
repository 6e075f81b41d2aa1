// SPDX-License-Identifier: MIT
// The real server, unpaced and paced, with reads of its data file made to
// fail or stop short: every chunk that reads is sent, none that does not,
// and one line per answer on standard error counts exactly the chunks it
// left out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "protocol.h"

namespace {

using harness::bytes;

struct server_build {
    const char* name;
    const char* binary;
};
const server_build SERVER_BUILDS[] = {{"unpaced", SERVER_BIN}, {"paced", PACED_SERVER_BIN}};

std::string offset_of(int k, int plus = 0) { return std::to_string(chunk_offset(k) + plus); }

struct read_case {
    const char* name;
    std::string fault;     // FAIL_FIRST_CALL
    int received_below;    // the request marks chunks 1 to this - 1 received (1: an "INI")
    std::vector<int> unreadable;
    std::string line;      // what the server writes on standard error
};

std::vector<int> range(int first, int last)
{
    std::vector<int> numbers;
    for (int k = first; k <= last; ++k)
        numbers.push_back(k);
    return numbers;
}

std::string failure_line(int first, const char* reason, int unsent)
{
    return "server: cannot read \"ugbits.txt\" at chunk " + std::to_string(first) + ": " + reason + "; " +
           std::to_string(unsent) + " chunks of this answer not sent\n";
}

const read_case CASES[] = {
    // 100 chunks that never read: the runs around them fail whole, and
    // each of their chunks is then read on its own.
    {"100 unreadable chunks, initial request", "pread@" + offset_of(301) + "-" + offset_of(401), 1, range(301, 400),
     failure_line(301, "Input/output error", 100)},
    {"100 unreadable chunks, retransmit request", "pread@" + offset_of(301) + "-" + offset_of(401), 351,
     range(351, 400), failure_line(351, "Input/output error", 50)},
    // Every read holding a byte of chunk 500 stops short before it: only
    // chunk 500 is left out, never sent short.
    {"a short read", "pread_short@" + offset_of(500, 10), 1, {500},
     failure_line(500, "the read stopped short of the file's size", 1)},
    // A read that fails once: the chunk read again on its own is sent.
    {"a failure that does not come back", "pread@" + offset_of(700, 5), 1, {}, ""},
};

std::vector<int> expected_numbers(int received_below, const std::vector<int>& unreadable)
{
    std::vector<int> numbers;
    for (int k = received_below; k <= LAST_CHUNK; ++k) {
        bool left_out = false;
        for (int u : unreadable)
            left_out = left_out || u == k;
        if (!left_out)
            numbers.push_back(k);
    }
    return numbers;
}

class ReadFailureTest : public testing::Test {
protected:
    void SetUp() override { dir = harness::make_temp_dir(); }
    void TearDown() override
    {
        harness::stop_program(server);
        if (peer >= 0)
            close(peer);
        harness::remove_tree(dir);
    }
    std::string dir;
    harness::program server;
    int peer = -1;
};

TEST_F(ReadFailureTest, EveryChunkThatReadsIsSentAndTheLineCountsTheOthers)
{
    const bytes content = harness::random_bytes(IMAGE_SIZE, 25);
    const sockaddr_in server_addr = harness::loopback_address(SERVER_PORT);
    for (const server_build& build : SERVER_BUILDS) {
        for (const read_case& c : CASES) {
            SCOPED_TRACE(std::string(build.name) + ": " + c.name);
            harness::stop_program(server);
            server = harness::start_server(build.binary, dir, content, harness::failing(c.fault));
            if (peer < 0)
                peer = harness::udp_socket(0);
            if (c.received_below == 1) {
                const unsigned char initial[] = {'I', 'N', 'I'};
                harness::send_to(peer, server_addr, initial, sizeof(initial));
            } else {
                bytes table(CHUNK_COUNT + 1, ENTRY_MISSING);
                for (int k = FIRST_CHUNK; k < c.received_below; ++k)
                    table[k] = ENTRY_RECEIVED;
                const bytes request = harness::retransmit_request(table);
                harness::send_to(peer, server_addr, request.data(), request.size());
            }
            const std::vector<int> numbers = expected_numbers(c.received_below, c.unreadable);
            const std::vector<harness::chunk> got = harness::collect_answer(peer, numbers.size());
            EXPECT_TRUE(got == harness::expected_chunks(content, numbers))
                << got.size() << " datagrams, " << numbers.size() << " expected";
            if (!c.line.empty()) {
                EXPECT_TRUE(harness::wait_for_stderr(server, "\n", 10)) << "no line about the chunks left out";
            }
            EXPECT_EQ(harness::read_stderr(server), c.line);
        }
    }
}

}  // namespace
