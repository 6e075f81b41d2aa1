// SPDX-License-Identifier: MIT
// The paced server with every answer slot sending (256 answers at 2000
// kbit/s, each about 4.3 s long): a newer request from one of those
// requesters takes over its answer at once, and no datagram of the answer
// it replaced leaves after it; a request from someone else is held and
// answered once a slot is free.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "protocol.h"

namespace {

constexpr int SLOTS = 256;

int count_of(const std::string& text, const std::string& line)
{
    int n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        ++n;
    return n;
}

// Waits until the server's output holds at least n of line; false after
// seconds.
bool wait_for_lines(const harness::program& server, const std::string& line, int n, double seconds)
{
    const timespec start = harness::now();
    while (count_of(harness::read_stdout(server), line) < n) {
        if (harness::seconds_since(start) > seconds)
            return false;
        usleep(10000);
    }
    return true;
}

class FullTableTest : public testing::Test {
protected:
    void SetUp() override { dir = harness::make_temp_dir(); }
    void TearDown() override
    {
        harness::stop_program(server);
        for (int fd : peers)
            close(fd);
        harness::remove_tree(dir);
    }
    std::string dir;
    harness::program server;
    std::vector<int> peers;
};

TEST_F(FullTableTest, ANewerRequestTakesOverItsAnswerWhileEverySlotIsBusy)
{
    const harness::bytes content = harness::random_bytes(IMAGE_SIZE, 256);
    server = harness::start_server(SLOW_PACED_SERVER_BIN, dir, content);
    const sockaddr_in server_addr = harness::loopback_address(SERVER_PORT);
    // One requester in each of 256 /24s of 127.0.0.0/8 (all local to
    // loopback), so that no slot quota or send budget stops any of them.
    const unsigned char initial[] = {'I', 'N', 'I'};
    for (int n = 0; n < SLOTS; ++n) {
        peers.push_back(harness::udp_socket(0, "127." + std::to_string(n / 200) + "." + std::to_string(n % 200) + ".1"));
        harness::send_to(peers.back(), server_addr, initial, sizeof(initial));
    }
    ASSERT_TRUE(wait_for_lines(server, "Initial Send Request Received\n", SLOTS, 10));
    // The first requester's first burst (chunks 1 to 8) has arrived: the
    // old answer's datagrams from now on are chunk 9 and above.
    unsigned char buffer[DATAGRAM_MAX];
    int last = 0;
    while (last < 8) {
        ASSERT_GT(harness::receive(peers[0], buffer, sizeof(buffer), 2000), 0) << "the first burst, to chunk 8";
        last = parse_chunk_number(buffer);
    }

    // A stranger asks too: held, since no slot is free.
    peers.push_back(harness::udp_socket(0, "127.250.0.1"));
    const int stranger = peers.back();
    harness::send_to(stranger, server_addr, initial, sizeof(initial));

    // The first requester now asks for chunk 5 alone.
    harness::bytes table(CHUNK_COUNT + 1, ENTRY_RECEIVED);
    table[0] = 0;
    table[5] = ENTRY_MISSING;
    const harness::bytes request = harness::retransmit_request(table);
    const timespec asked = harness::now();
    harness::send_to(peers[0], server_addr, request.data(), request.size());
    // What still arrives of the old answer (chunk 9 on) was sent before the
    // request was read; the new answer is chunk 5, then 1024, within a
    // second or two, not once a slot frees in about 4 s.
    std::vector<int> after;
    bool new_answer = false;
    while (!new_answer && harness::seconds_since(asked) < 2) {
        const ssize_t n = harness::receive(peers[0], buffer, sizeof(buffer), 500);
        if (n >= HEADER_SIZE)
            new_answer = parse_chunk_number(buffer) == 5;
    }
    ASSERT_TRUE(new_answer) << "chunk 5 did not come within 2 s of the newer request";
    const double took = harness::seconds_since(asked);
    const std::vector<harness::chunk> rest = harness::collect_answer(peers[0], 1);
    EXPECT_EQ(harness::numbers_of(rest), std::vector<int>{LAST_CHUNK})
        << "after the newer answer's first chunk, only its last; none of the replaced answer";
    RecordProperty("newer_answer_seconds", std::to_string(took));

    // The stranger is answered once a slot is free, whole.
    ASSERT_EQ(harness::receive(stranger, buffer, sizeof(buffer), 15000), DATAGRAM_MAX) << "the held request";
    EXPECT_EQ(parse_chunk_number(buffer), FIRST_CHUNK);
    std::vector<harness::chunk> rest_of_it = harness::collect_answer(stranger, CHUNK_COUNT - 1);
    std::vector<int> expected_numbers = harness::all_chunk_numbers();
    expected_numbers.erase(expected_numbers.begin());
    EXPECT_TRUE(rest_of_it == harness::expected_chunks(content, expected_numbers)) << rest_of_it.size() << " datagrams";
    EXPECT_EQ(harness::read_stderr(server), "");
}

// The slots full of answers to one crowded /24 (192, its quota) and to 64
// others: a request from yet another /24 takes the slot of the crowded
// one's newest answer at once, instead of waiting seconds for one to end.
TEST_F(FullTableTest, ACrowdedPrefixGivesASlotToAnother)
{
    const harness::bytes content = harness::random_bytes(IMAGE_SIZE, 192);
    server = harness::start_server(SLOW_PACED_SERVER_BIN, dir, content);
    const sockaddr_in server_addr = harness::loopback_address(SERVER_PORT);
    const unsigned char initial[] = {'I', 'N', 'I'};
    for (int n = 0; n < SLOTS; ++n) {
        const std::string address = n < 192 ? "127.5.5." + std::to_string(n + 1) : "127.6." + std::to_string(n) + ".1";
        peers.push_back(harness::udp_socket(0, address));
        harness::send_to(peers.back(), server_addr, initial, sizeof(initial));
    }
    ASSERT_TRUE(wait_for_lines(server, "Initial Send Request Received\n", SLOTS, 10));
    peers.push_back(harness::udp_socket(0, "127.250.0.1"));
    const timespec asked = harness::now();
    harness::send_to(peers.back(), server_addr, initial, sizeof(initial));
    unsigned char buffer[DATAGRAM_MAX];
    ASSERT_EQ(harness::receive(peers.back(), buffer, sizeof(buffer), 2000), DATAGRAM_MAX)
        << "no chunk within 2 s: the request waited for a slot to end (about 4 s)";
    EXPECT_EQ(parse_chunk_number(buffer), FIRST_CHUNK);
    RecordProperty("first_chunk_seconds", std::to_string(harness::seconds_since(asked)));
    std::vector<harness::chunk> rest = harness::collect_answer(peers.back(), CHUNK_COUNT - 1);
    std::vector<int> numbers = harness::all_chunk_numbers();
    numbers.erase(numbers.begin());
    EXPECT_TRUE(rest == harness::expected_chunks(content, numbers)) << rest.size() << " datagrams";
}

}  // namespace
