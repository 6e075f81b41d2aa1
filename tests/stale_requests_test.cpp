// SPDX-License-Identifier: MIT
// The unpaced server built with SERVER_DROP_STALE_REQUESTS=ON: of the
// requests waiting in its queue it answers each requester's newest, and
// none that waited over 5 s; it says how many it dropped at most once a
// minute. The server is stopped (SIGSTOP) while the requests arrive, so they
// are all waiting when it reads again. A client alone sees nothing of it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "expected_output.h"
#include "harness.h"
#include "protocol.h"
#include "two_programs.h"

namespace {

using harness::bytes;

// The state letter of a process (R, S, T, ...) from /proc, or '?'.
char process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

class StaleRequestsTest : public TwoProgramTest {
protected:
    // Stops the server and waits until it is stopped, so that nothing is
    // taken off its queue until it is resumed.
    void pause(const harness::program& server)
    {
        ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
        const timespec start = harness::now();
        while (process_state(server.pid) != 'T' && harness::seconds_since(start) < 5)
            usleep(1000);
        ASSERT_EQ(process_state(server.pid), 'T') << "the server did not stop";
    }
    void resume(const harness::program& server) { ASSERT_EQ(kill(server.pid, SIGCONT), 0); }

    void send(int fd, const bytes& datagram)
    {
        harness::send_to(fd, harness::loopback_address(SERVER_PORT), datagram.data(), datagram.size());
    }

    std::vector<harness::chunk> full() { return harness::expected_chunks(content, harness::all_chunk_numbers()); }
    std::vector<harness::chunk> chunk_five() { return harness::expected_chunks(content, {5, LAST_CHUNK}); }

    static bytes initial() { return bytes{'I', 'N', 'I'}; }
    static bytes asking_for_chunk_five()
    {
        bytes table(CHUNK_COUNT + 1, ENTRY_RECEIVED);
        table[0] = 0;
        table[5] = 0;
        return harness::retransmit_request(table);
    }
};

std::string drop_line(int superseded, int expired)
{
    return "server: dropped " + std::to_string(superseded)
           + " requests superseded by a newer one from the same requester and " + std::to_string(expired)
           + " that waited over 5 s\n";
}

// One pause: A's request waits past 5 s; then B asks, C asks twice. Resumed,
// the server answers B, then C's second request only, nothing to A, and
// says so in one line. A second pause with another superseded request is
// dropped too, but not reported again within the minute.
TEST_F(StaleRequestsTest, NewestOfEachRequesterAndNothingTooOld)
{
    harness::program& server = start_server("", {}, SERVER_DROP_STALE_BIN);
    const int a = harness::udp_socket(0), b = harness::udp_socket(0), c = harness::udp_socket(0);
    pause(server);
    send(a, initial());
    usleep(5200 * 1000);
    send(b, initial());
    send(c, initial());
    send(c, asking_for_chunk_five());
    resume(server);
    EXPECT_TRUE(harness::collect_answer(b, CHUNK_COUNT) == full()) << "B's answer";
    EXPECT_TRUE(harness::collect_answer(c, 2) == chunk_five()) << "C's answer: its newer request alone";
    EXPECT_TRUE(harness::nothing_arrives(a, harness::IDLE_CHECK_MS)) << "an answer to a request 5.2 s old";
    EXPECT_EQ(harness::read_stdout(server), expected::SERVER_SETUP + expected::INITIAL + expected::RETRANSMIT);
    EXPECT_TRUE(harness::wait_for_stderr(server, "\n", 2));
    EXPECT_EQ(harness::read_stderr(server), drop_line(1, 1));

    pause(server);
    send(b, asking_for_chunk_five());
    send(b, initial());
    resume(server);
    EXPECT_TRUE(harness::collect_answer(b, CHUNK_COUNT) == full()) << "B's newer request, a full answer";
    EXPECT_EQ(harness::read_stdout(server),
              expected::SERVER_SETUP + expected::INITIAL + expected::RETRANSMIT + expected::INITIAL);
    EXPECT_EQ(harness::read_stderr(server), drop_line(1, 1)) << "a second line within the minute";
    for (int fd : {a, b, c})
        close(fd);
}

// A requester that asks while its earlier answer still goes out is not
// superseded: the earlier request was already taken off the queue.
TEST_F(StaleRequestsTest, RequestsOneAfterAnotherAllAnswered)
{
    harness::program& server = start_server("", {}, SERVER_DROP_STALE_BIN);
    const int peer = harness::udp_socket(0);
    send(peer, initial());
    EXPECT_TRUE(harness::collect_answer(peer, CHUNK_COUNT) == full());
    send(peer, asking_for_chunk_five());
    EXPECT_TRUE(harness::collect_answer(peer, 2) == chunk_five());
    EXPECT_EQ(harness::read_stdout(server), expected::SERVER_SETUP + expected::INITIAL + expected::RETRANSMIT);
    EXPECT_EQ(harness::read_stderr(server), "");
    close(peer);
}

// The real client alone: its transfer and both programs' lines as always.
TEST_F(StaleRequestsTest, OneClientAloneSeesNothing)
{
    harness::program& server = start_server("", {}, SERVER_DROP_STALE_BIN);
    harness::program& client = start_client(CLIENT_QUIET1_BIN);
    ASSERT_EQ(harness::wait_exit(client, 60), 0) << harness::read_stderr(client);
    expect_received_intact(client);
    EXPECT_EQ(harness::read_stdout(client), expected::client_output(1, {}));
    EXPECT_EQ(harness::read_stdout(server), expected::SERVER_SETUP + expected::INITIAL);
    EXPECT_EQ(harness::read_stderr(server), "");
}

}  // namespace
