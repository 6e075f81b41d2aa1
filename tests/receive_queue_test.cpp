// SPDX-License-Identifier: MIT
// The server's receive queue, as built: requests that arrive while it is busy
// wait there, and the system's default queue drops what a server built with
// SERVER_RECEIVE_QUEUE_BYTES holds. The server is stopped (SIGSTOP) while the
// datagrams arrive, so nothing is taken off the queue meanwhile.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "expected_output.h"
#include "harness.h"
#include "protocol.h"

namespace {

// Datagrams sent while the server is stopped: 3-byte datagrams that are not
// requests, so that the server, resumed, drops them at once. Each takes
// about 1 KiB of a queue's room (its buffer, not its 3 bytes): far more than
// the default queue of about 208 KiB holds, well within the 4 MiB one.
constexpr int WAITING = 2000;

struct queue_case {
    const char* name;
    const char* binary;
    bool holds_all;
};

const queue_case CASES[] = {
    {"DefaultQueue", SERVER_BIN, false},
    {"FourMebibytes", SERVER_LARGE_QUEUE_BIN, true},
};

void PrintTo(const queue_case& c, std::ostream* out) { *out << c.name; }

class ReceiveQueueTest : public testing::TestWithParam<queue_case> {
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

TEST_P(ReceiveQueueTest, RequestsWaitWhileTheServerIsBusy)
{
    const queue_case& c = GetParam();
    const harness::bytes content = harness::random_bytes(IMAGE_SIZE, 31);
    server = harness::start_server(c.binary, dir, content);
    peer = harness::udp_socket(0);
    const sockaddr_in to = harness::loopback_address(SERVER_PORT);
    ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
    const unsigned char junk[] = {'X', 'Y', 'Z'};
    for (int i = 0; i < WAITING; ++i)
        harness::send_to(peer, to, junk, sizeof(junk));
    harness::udp_socket_state state{};
    ASSERT_TRUE(harness::udp_socket_on_port(SERVER_PORT, state));
    if (c.holds_all)
        EXPECT_EQ(state.drops, 0) << "the server's queue dropped datagrams: is the queue setting applied?";
    else
        EXPECT_GT(state.drops, 0) << "the default queue held all " << WAITING << " datagrams";
    ASSERT_EQ(kill(server.pid, SIGCONT), 0);
    // Resumed, it drops the waiting datagrams and answers as before.
    timespec resumed = harness::now();
    while (harness::udp_socket_on_port(SERVER_PORT, state) && state.receive_queue > 0
           && harness::seconds_since(resumed) < 10)
        usleep(1000);
    EXPECT_EQ(state.receive_queue, 0) << "the server did not take the waiting datagrams";
    const harness::bytes initial = {'I', 'N', 'I'};
    harness::send_to(peer, to, initial.data(), initial.size());
    EXPECT_TRUE(harness::collect_answer(peer, CHUNK_COUNT)
                == harness::expected_chunks(content, harness::all_chunk_numbers()));
    EXPECT_EQ(harness::read_stdout(server), expected::SERVER_SETUP + expected::INITIAL);
}

INSTANTIATE_TEST_SUITE_P(Server, ReceiveQueueTest, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<queue_case>& info) { return std::string(info.param.name); });

}  // namespace
