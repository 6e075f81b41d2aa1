// SPDX-License-Identifier: MIT
// The client built to decide at an answer's end (a one-second quiet period
// as its fallback) against the real server in each of its builds: unpaced,
// paced at a fixed rate (18 Mbit/s, and 4.5 Mbit/s, whose bursts leave
// about 15 ms apart), and learning its rate. Without loss it finishes with
// its one "INI"; a chunk lost once costs exactly one request, sent after the
// answer's end; chunk 1024 lost costs a quiet period; random loss both ways
// ends byte-exact; an outage, a restarted server and a client started
// before its server are waited out by quiet periods, each with its exact
// lines. The variants run side by side, each with a network
// namespace, directories and rules of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "expected_output.h"
#include "fault_fixture.h"
#include "fault_support.h"
#include "harness.h"
#include "protocol.h"

namespace {

using expected::ALL_RECEIVED;
using expected::ANSWER_ENDED;
using expected::COMPLETE;
using expected::INITIAL;
using expected::LISTENING;
using expected::missing_line;
using expected::RETRANSMIT;
using expected::SERVER_SETUP;

const std::string PORT = std::to_string(SERVER_PORT);
const std::string QUIET1 = expected::quiet(1);
constexpr double QUIET_SECONDS = 1.0;
constexpr double EARLY_SLACK = 0.05;
constexpr double LATE_SLACK = 0.5;
constexpr double EXIT_DEADLINE = 60;

struct server_build {
    const char* name;
    const char* binary;
};
const server_build SERVER_BUILDS[] = {
    {"Unpaced", SERVER_BIN},
    {"FixedRate", PACED_SERVER_BIN},
    {"SlowFixedRate", SLOW_PACED_SERVER_BIN},
    {"LearnedRate", AUTO_SERVER_BIN},
};

// Rules that count the requests, drop what extra drops and count that.
std::string counted(const std::string& extra)
{
    return fault::input_chain("udp dport " + PORT + " counter name requests\n" + extra,
                              "counter requests {}\ncounter lost {}\n");
}
// Drops the first datagram of chunk `header` (four digits) only.
std::string drop_first(const char* header)
{
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%02x%02x%02x%02x", header[0], header[1], header[2], header[3]);
    return "udp sport " + PORT + " @th,64,32 " + hex + " limit rate 1/hour burst 1 packets counter name lost drop\n";
}

// The answer-end client's output, read line by line: its rounds by what
// ended them.
struct transcript {
    bool well_formed = false;
    std::string problem;
    int answer_ends = 0;
    int quiet_periods = 0;
    std::vector<int> missing;
};

transcript read_transcript(const std::string& output)
{
    transcript t;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            t.problem = "unterminated last line";
            return t;
        }
        lines.push_back(output.substr(start, end - start + 1));
        start = end + 1;
    }
    std::size_t i = 0;
    if (lines.empty() || lines[i++] != LISTENING) {
        t.problem = "no listening line";
        return t;
    }
    while (i < lines.size() && lines[i] != ALL_RECEIVED) {
        if (lines[i] == ANSWER_ENDED)
            ++t.answer_ends;
        else if (lines[i] == QUIET1)
            ++t.quiet_periods;
        else {
            t.problem = "unexpected line " + lines[i];
            return t;
        }
        int count = 0;
        if (++i + 1 >= lines.size() || std::sscanf(lines[i].c_str(), "Total missing chunks: %d,", &count) != 1
            || lines[i] != missing_line(count).substr(0, lines[i].size()) || lines[i + 1] != "\n") {
            t.problem = "no missing line and empty line after a decision";
            return t;
        }
        t.missing.push_back(count);
        i += 2;
    }
    if (i + 2 != lines.size() || lines[i + 1] != COMPLETE) {
        t.problem = "does not end with the completion lines";
        return t;
    }
    t.well_formed = true;
    return t;
}

class AnswerEndFaultTest : public FaultTest {
protected:
    harness::program& start_answer_end_client() { return start_client(CLIENT_ANSWER_END_BIN); }

    // No loss: one request, the client's and the server's lines exact.
    void no_loss(const server_build& b)
    {
        fault::set_rules(counted(""));
        harness::program& server = start_server("", {}, b.binary);
        harness::program& client = start_answer_end_client();
        ASSERT_NE(harness::wait_exit(client, EXIT_DEADLINE), -1) << harness::read_stdout(client);
        expect_received_intact(client);
        EXPECT_EQ(harness::read_stdout(client), LISTENING + ALL_RECEIVED + COMPLETE);
        EXPECT_EQ(fault::counter_packets("requests"), 1);
        EXPECT_EQ(harness::read_stdout(server), SERVER_SETUP + INITIAL);
    }

    // One chunk of the first answer lost: one request, sent once the answer
    // has ended, never while its chunks still came (the server would then
    // have served two retransmit requests).
    void one_chunk_lost_once(const server_build& b)
    {
        fault::set_rules(counted(drop_first("0100")));
        harness::program& server = start_server("", {}, b.binary);
        harness::program& client = start_answer_end_client();
        ASSERT_NE(harness::wait_exit(client, EXIT_DEADLINE), -1) << harness::read_stdout(client);
        expect_received_intact(client);
        EXPECT_EQ(fault::counter_packets("lost"), 1);
        EXPECT_EQ(harness::read_stdout(client), LISTENING + ANSWER_ENDED + missing_line(1) + ALL_RECEIVED + COMPLETE);
        EXPECT_EQ(fault::counter_packets("requests"), 2);
        EXPECT_EQ(harness::read_stdout(server), SERVER_SETUP + INITIAL + RETRANSMIT);
    }

    // Chunk 1024 of the first answer lost: the end is not seen, and the
    // request reaches the server one quiet period after the answer's last
    // chunk (chunk 1023, which came just before the dropped one).
    void chunk_1024_lost()
    {
        fault::set_rules(counted(drop_first("1024")));
        harness::program& server = start_server();
        harness::program& client = start_answer_end_client();
        ASSERT_TRUE(fault::wait_for_counter("lost", 1, 10));
        timespec last_chunk = harness::now();
        ASSERT_TRUE(harness::wait_for_output(server, SERVER_SETUP + INITIAL + RETRANSMIT, 10));
        double asked_after = harness::seconds_since(last_chunk);
        EXPECT_GE(asked_after, QUIET_SECONDS - EARLY_SLACK);
        EXPECT_LE(asked_after, QUIET_SECONDS + LATE_SLACK);
        ASSERT_NE(harness::wait_exit(client, EXIT_DEADLINE), -1) << harness::read_stdout(client);
        expect_received_intact(client);
        EXPECT_EQ(harness::read_stdout(client), LISTENING + QUIET1 + missing_line(1) + ALL_RECEIVED + COMPLETE);
        EXPECT_EQ(fault::counter_packets("requests"), 2);
    }

    // 10 % loss both ways: byte-exact, one request per round, and no round
    // lost ground.
    void random_loss(const server_build& b)
    {
        fault::set_rules(fault::random_loss(10));
        harness::program& server = start_server("", {}, b.binary);
        timespec start = harness::now();
        harness::program& client = start_answer_end_client();
        ASSERT_NE(harness::wait_exit(client, EXIT_DEADLINE), -1) << harness::read_stdout(client);
        double seconds = harness::seconds_since(start);
        expect_received_intact(client);
        transcript t = read_transcript(harness::read_stdout(client));
        ASSERT_TRUE(t.well_formed) << t.problem << " in:\n" << harness::read_stdout(client);
        EXPECT_TRUE(std::is_sorted(t.missing.rbegin(), t.missing.rend()));
        EXPECT_EQ(fault::counter_packets(fault::TO_SERVER_SEEN), 1 + static_cast<long>(t.missing.size()));
        EXPECT_EQ(harness::read_stderr(server), "");
        std::printf("%s server, loss 10%% both ways: %d answer ends, %d quiet periods, %.2f s\n", b.name, t.answer_ends,
                    t.quiet_periods, seconds);
    }

    // A black hole of 2.5 s half-way through the first answer (chunks 513
    // to 1024 and then everything, both ways): no answer's end is seen,
    // so the client asks after each quiet period, and the third request,
    // after the hole, is answered.
    void black_hole()
    {
        fault::set_rules(fault::input_chain("udp sport " + PORT + " @th,64,32 >= 0x30353133 counter name cut drop\n",
                                            "counter cut {}\n"));
        harness::program& server = start_server();
        harness::program& client = start_answer_end_client();
        ASSERT_TRUE(fault::wait_for_counter("cut", 1, 10));
        timespec opened = harness::now();
        fault::set_rules(fault::input_chain("udp dport " + PORT + " counter name requests_lost drop\n"
                                            "udp sport " + PORT + " drop\n",
                                            "counter requests_lost {}\n"));
        fault::sleep_until(opened, 2.5);
        long requests_lost = fault::counter_packets("requests_lost");
        fault::clear_rules();
        ASSERT_NE(harness::wait_exit(client, EXIT_DEADLINE), -1) << harness::read_stdout(client);
        expect_received_intact(client);
        EXPECT_EQ(requests_lost, 2);
        const std::string round = QUIET1 + missing_line(512);
        EXPECT_EQ(harness::read_stdout(client), LISTENING + round + round + round + ALL_RECEIVED + COMPLETE);
        EXPECT_EQ(harness::read_stdout(server), SERVER_SETUP + INITIAL + RETRANSMIT);
    }

    // The server killed after chunks 1-100 of its first answer came, and
    // started again: one quiet period, then the new server's answer, and
    // the client finishes at once.
    void server_restarted()
    {
        fault::set_rules(fault::input_chain("udp sport " + PORT + " @th,64,32 >= 0x30313031 counter name cut drop\n",
                                            "counter cut {}\n"));
        harness::program& server = start_server();
        harness::program& client = start_answer_end_client();
        ASSERT_TRUE(fault::wait_for_counter("cut", CHUNK_COUNT - 100, 10));
        harness::stop_program(server);
        EXPECT_EQ(server.exit_status, 128 + SIGKILL);
        fault::clear_rules();
        harness::program& restarted = start_server(scratch_dir());
        ASSERT_NE(harness::wait_exit(client, EXIT_DEADLINE), -1) << harness::read_stdout(client);
        expect_received_intact(client);
        EXPECT_EQ(harness::read_stdout(client), LISTENING + QUIET1 + missing_line(924) + ALL_RECEIVED + COMPLETE);
        EXPECT_EQ(harness::read_stdout(restarted), SERVER_SETUP + RETRANSMIT);
    }

    // The client started before its server: a request for everything each
    // quiet period until the server, started once the first has gone,
    // answers the second.
    void client_before_server()
    {
        fault::set_rules(counted(""));
        harness::program& client = start_answer_end_client();
        ASSERT_TRUE(fault::wait_for_counter("requests", 2, 10)) << "no request after the INI";
        harness::program& server = start_server();
        ASSERT_NE(harness::wait_exit(client, EXIT_DEADLINE), -1) << harness::read_stdout(client);
        expect_received_intact(client);
        EXPECT_EQ(fault::counter_packets("requests"), 3);
        const std::string round = QUIET1 + missing_line(CHUNK_COUNT);
        EXPECT_EQ(harness::read_stdout(client), LISTENING + round + round + ALL_RECEIVED + COMPLETE);
        EXPECT_EQ(harness::read_stdout(server), SERVER_SETUP + RETRANSMIT);
    }
};

// Each server build without loss and with one chunk lost once, and chunk
// 1024 lost, side by side: about as long as the slowest paced answer twice.
TEST_F(AnswerEndFaultTest, OneRequestPerAnswerEndAgainstEveryServerBuild)
{
    std::vector<side_by_side::variant> variants;
    for (const server_build& b : SERVER_BUILDS) {
        variants.push_back({std::string("NoLoss") + b.name, [this, &b] { no_loss(b); }});
        variants.push_back({std::string("OneChunkLostOnce") + b.name, [this, &b] { one_chunk_lost_once(b); }});
    }
    variants.push_back({"Chunk1024LostCostsAQuietPeriod", [this] { chunk_1024_lost(); }});
    variants.push_back({"BlackHoleMidAnswer", [this] { black_hole(); }});
    variants.push_back({"ServerKilledAndStartedAgain", [this] { server_restarted(); }});
    variants.push_back({"ClientStartedBeforeTheServer", [this] { client_before_server(); }});
    run_side_by_side(variants);
}

TEST_F(AnswerEndFaultTest, RandomLossEndsByteExactAgainstEveryServerBuild)
{
    std::vector<side_by_side::variant> variants;
    for (const server_build& b : SERVER_BUILDS)
        variants.push_back({b.name, [this, &b] { random_loss(b); }});
    run_side_by_side(variants);
}

}  // namespace
