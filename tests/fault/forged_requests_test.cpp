// SPDX-License-Identifier: MIT
// Requests with a forged source, naming a third party's address: every
// server build holds what that address receives to its send budget (a burst
// plus a rate), counted by an nftables rule as the datagrams arrive there,
// while a real client on another address completes byte-exact, as fast as
// it would alone.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "expected_output.h"
#include "fault_fixture.h"
#include "fault_support.h"
#include "harness.h"
#include "protocol.h"

namespace {

// The address the forged requests name. It is one of this namespace's own
// (so the forger can send from it, as a forger on a network would write it
// into the source field) and in another /24 than the real client's.
const char VICTIM[] = "10.9.9.9";
constexpr int FORGING_PORTS = 10;
constexpr int FORGED_REQUESTS = 100;
constexpr double FORGING_SECONDS = 2.0;
constexpr double CLIENT_DEADLINE = 60;

// The configured budget per address (the server under test is built with
// it), in whole answers on the wire: every datagram of the served 1 MiB is
// a whole chunk, 1028 bytes and 28 of IP and UDP.
constexpr long ANSWER_WIRE_KIB = 1056;
constexpr double BURST_ANSWERS = static_cast<double>(CONFIGURED_BUDGET_ADDRESS_BURST) / ANSWER_WIRE_KIB;
constexpr double ANSWERS_PER_SECOND = static_cast<double>(CONFIGURED_BUDGET_ADDRESS_RATE) / ANSWER_WIRE_KIB;

struct server_build {
    const char* name;
    const char* binary;
};
const server_build SERVER_BUILDS[] = {
    {"Unpaced", SERVER_BIN},
    {"Paced", PACED_SERVER_BIN},
    {"Auto", AUTO_SERVER_BIN},
};

class ForgedRequestsTest : public FaultTest {
protected:
    // 100 "INI"s naming VICTIM over 2 s, from 10 of its ports, while the
    // real client at 127.0.0.1 fetches the file.
    void run_flood(const server_build& build)
    {
        harness::add_local_address(VICTIM);
        fault::set_rules(fault::input_chain(std::string("ip daddr ") + VICTIM + " udp sport " +
                                                std::to_string(SERVER_PORT) + " counter name to_victim\n",
                                            "counter to_victim {}\n"));
        harness::program& server = start_server("", {}, build.binary);
        std::vector<int> forgers;
        for (int i = 0; i < FORGING_PORTS; ++i)
            forgers.push_back(harness::udp_socket(0, VICTIM));
        const sockaddr_in server_addr = harness::loopback_address(SERVER_PORT);

        const timespec start = harness::now();
        harness::program& client = start_client(CLIENT_QUIET1_BIN);
        const unsigned char initial[] = {'I', 'N', 'I'};
        for (int n = 0; n < FORGED_REQUESTS; ++n) {
            fault::sleep_until(start, FORGING_SECONDS * n / FORGED_REQUESTS);
            harness::send_to(forgers[n % FORGING_PORTS], server_addr, initial, sizeof(initial));
        }
        ASSERT_NE(harness::wait_exit(client, CLIENT_DEADLINE), -1)
            << "the real client did not finish:\n" << harness::read_stdout(client);
        const double client_seconds = harness::seconds_since(start);
        expect_received_intact(client);
        // Alone, one round; the flood takes none from it.
        EXPECT_EQ(harness::read_stdout(client), expected::client_output(1, {}));

        // The budget's first drop is reported at once, the later ones not
        // within the minute.
        ASSERT_TRUE(harness::wait_for_stderr(server, "\n", 10)) << "no line about the requests dropped";
        EXPECT_EQ(harness::read_stderr(server), expected::budget_drops(1, 1, VICTIM));

        // The bound holds at every moment: burst plus rate times the time
        // since the first forged request, read after the counter.
        const long datagrams = fault::counter_packets("to_victim");
        const double seconds = harness::seconds_since(start);
        const double answers = static_cast<double>(datagrams) / CHUNK_COUNT;
        EXPECT_LE(answers, BURST_ANSWERS + ANSWERS_PER_SECOND * seconds)
            << datagrams << " datagrams reached " << VICTIM << " in " << seconds << " s";
        // And the burst went: the rule sees the answers (paced ones may
        // still be on their way, so only the first has to be whole).
        EXPECT_GE(datagrams, CHUNK_COUNT);
        for (int fd : forgers)
            close(fd);
        std::printf("%s server: %d forged INIs naming %s in %.1f s: %.2f answers reached it in %.1f s (budget %.1f); "
                    "the real client took %.1f s\n",
                    build.name, FORGED_REQUESTS, VICTIM, FORGING_SECONDS, answers, seconds,
                    BURST_ANSWERS + ANSWERS_PER_SECOND * seconds, client_seconds);
        RecordProperty("answers_to_victim", std::to_string(answers));
    }
};

// Each server build against its own flood, side by side.
TEST_F(ForgedRequestsTest, AForgedAddressReceivesAtMostItsBudgetAndARealClientIsNotSlowed)
{
    std::vector<side_by_side::variant> variants;
    for (const server_build& b : SERVER_BUILDS)
        variants.push_back({b.name, [this, &b] { run_flood(b); }});
    run_side_by_side(variants);
}

}  // namespace
