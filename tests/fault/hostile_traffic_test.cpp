// SPDX-License-Identifier: MIT
// Hostile traffic during a legitimate transfer: a bounded flood from several
// sockets of garbage, truncated and oversized requests, retransmit requests
// of their own, and forged or invalid chunk datagrams aimed at the client's
// port. The transfer must still end byte-exact, neither program may crash,
// and the server's resident memory must not grow.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "expected_output.h"
#include "fault_fixture.h"
#include "fault_support.h"
#include "harness.h"
#include "protocol.h"

namespace {

using harness::bytes;

enum class flood_kind {
    garbage,            // random bytes, 3 to OVERSIZE of them
    runt,               // 0 to 2 bytes: neither kind of request
    truncated_request,  // a retransmit request cut short near its end
    sparse_request,     // a whole retransmit request, about ten chunks missing
    oversized_request,  // "REQ" and random bytes, longer than any datagram read
    initial_request,    // "INI" with bytes after it: a whole answer
    bare_request,       // "REQ" alone: every chunk
    forged_chunk,       // a well-formed chunk datagram with false content
    invalid_chunk,      // a number outside 1 to 1024, or a wrong length
};

struct flood_share {
    flood_kind kind;
    const char* name;
    int per_mille;
};

// What answers cost decides the mix: each datagram that makes the server send
// a whole answer costs it 1024 sends, so those are rare; the requests that
// are common ask for a few chunks each.
const flood_share FLOOD_MIX[] = {
    {flood_kind::garbage, "garbage", 300},
    {flood_kind::runt, "runt", 100},
    {flood_kind::truncated_request, "truncated request", 100},
    {flood_kind::sparse_request, "retransmit request", 150},
    {flood_kind::oversized_request, "oversized request", 2},
    {flood_kind::initial_request, "initial request", 1},
    {flood_kind::bare_request, "bare REQ", 1},
    {flood_kind::forged_chunk, "forged chunk", 250},
    {flood_kind::invalid_chunk, "invalid chunk", 96},
};
constexpr int MIX_KINDS = sizeof(FLOOD_MIX) / sizeof(FLOOD_MIX[0]);

// 5 datagrams a millisecond for 5 s: 25000 in all, unless the time bound
// (FLOOD_SECONDS plus a margin for a slow machine) ends the flood first.
constexpr int FLOOD_TICKS = 5000;
constexpr int DATAGRAMS_PER_TICK = 5;
constexpr double TICK_SECONDS = 0.001;
constexpr double FLOOD_SECONDS = FLOOD_TICKS * TICK_SECONDS;
constexpr double FLOOD_TIME_BOUND = FLOOD_SECONDS + 5;

// Two senders share the server's address with other ports, two have other
// addresses: the client must drop both.
const char* const SENDER_ADDRESSES[] = {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.3"};
constexpr int SENDERS = sizeof(SENDER_ADDRESSES) / sizeof(SENDER_ADDRESSES[0]);

constexpr int OVERSIZE = 1400;
constexpr int LOSS_PERCENT = 10;
constexpr int QUIET_SECONDS = 1;
constexpr double CLIENT_DEADLINE = 150;

// The server allocates nothing per request: its buffers are fixed and its
// file stream's buffer exists from the first answer on. After a warm-up that
// runs every code path once, only pages its C library or sanitizer runtime
// touch for the first time could still appear. 256 KiB allows those; a leak
// of even 10 bytes per request would be 300 KiB over this flood.
constexpr long RSS_TOLERANCE_KIB = 256;

flood_kind pick_kind(std::mt19937& rng)
{
    int roll = static_cast<int>(rng() % 1000);
    for (const flood_share& share : FLOOD_MIX) {
        if (roll < share.per_mille)
            return share.kind;
        roll -= share.per_mille;
    }
    return flood_kind::garbage;
}

// A retransmit request marking every chunk received, cut to length bytes.
std::size_t all_received_request(unsigned char* out, std::size_t length)
{
    std::memcpy(out, RETRANSMIT_TAG, TAG_SIZE);
    out[TAG_SIZE] = 0;
    std::memset(out + REQUEST_TABLE_OFFSET, ENTRY_RECEIVED, REQUEST_TABLE_ENTRIES);
    return length;
}

std::size_t chunk_datagram(unsigned char* out, const char header[HEADER_SIZE + 1], std::size_t payload)
{
    std::memcpy(out, header, HEADER_SIZE);
    std::memset(out + HEADER_SIZE, 0xEE, payload);
    return HEADER_SIZE + payload;
}

// Builds one flood datagram of the given kind into out (OVERSIZE bytes of
// room); returns its length. Whether it goes to the client is the kind's.
std::size_t build_datagram(flood_kind kind, std::mt19937& rng, unsigned char* out)
{
    static const char* const RUNTS[] = {"", "I", "IN", "R", "RE"};
    static const char* const BAD_HEADERS[] = {"0000", "9999", "-001", "abcd", "1025"};
    switch (kind) {
    case flood_kind::garbage: {
        std::size_t length = 3 + rng() % (OVERSIZE - 2);
        for (std::size_t i = 0; i < length; ++i)
            out[i] = static_cast<unsigned char>(rng());
        return length;
    }
    case flood_kind::runt: {
        const char* runt = RUNTS[rng() % 5];
        std::memcpy(out, runt, std::strlen(runt));
        return std::strlen(runt);
    }
    case flood_kind::truncated_request:
        return all_received_request(out, RETRANSMIT_REQUEST_SIZE - 1 - rng() % 64);
    case flood_kind::sparse_request:
        all_received_request(out, RETRANSMIT_REQUEST_SIZE);
        for (int i = 0; i < 10; ++i)
            out[REQUEST_TABLE_OFFSET + 1 + rng() % (CHUNK_COUNT - 1)] = ENTRY_MISSING;
        return RETRANSMIT_REQUEST_SIZE;
    case flood_kind::oversized_request:
        for (int i = 0; i < OVERSIZE; ++i)
            out[i] = static_cast<unsigned char>(rng());
        std::memcpy(out, RETRANSMIT_TAG, TAG_SIZE);
        return OVERSIZE;
    case flood_kind::initial_request:
        std::memcpy(out, "INI and more", 12);
        return 12;
    case flood_kind::bare_request:
        std::memcpy(out, RETRANSMIT_TAG, TAG_SIZE);
        return TAG_SIZE;
    case flood_kind::forged_chunk: {
        char header[HEADER_SIZE + 1];
        std::snprintf(header, sizeof(header), "%04d", static_cast<int>(FIRST_CHUNK + rng() % CHUNK_COUNT));
        return chunk_datagram(out, header, CHUNK_SIZE);
    }
    case flood_kind::invalid_chunk:
        switch (rng() % 3) {
        case 0:
            return chunk_datagram(out, BAD_HEADERS[rng() % 5], CHUNK_SIZE);
        case 1:
            return chunk_datagram(out, "0005", OVERSIZE - HEADER_SIZE);  // longer than any chunk datagram
        default:
            std::memcpy(out, "00", 2);  // shorter than a header
            return 2;
        }
    }
    return 0;
}

bool aimed_at_client(flood_kind kind) { return kind == flood_kind::forged_chunk || kind == flood_kind::invalid_chunk; }

struct flood_result {
    long sent[MIX_KINDS] = {};
    long send_failures = 0;
    long answers_drained = 0;
    double seconds = 0;
    double client_ended_at = -1;  // seconds into the flood; -1 if it outlasted it
};

// Every so many ticks the flood looks whether the legitimate client has ended.
constexpr int CLIENT_CHECK_TICKS = 100;

int kind_index(flood_kind kind)
{
    for (int i = 0; i < MIX_KINDS; ++i)
        if (FLOOD_MIX[i].kind == kind)
            return i;
    return 0;
}

// Reads and counts whatever the server sent to the flood sockets, so their
// queues never fill.
long drain(const int* fds)
{
    unsigned char buffer[DATAGRAM_MAX];
    long count = 0;
    for (int i = 0; i < SENDERS; ++i)
        while (recv(fds[i], buffer, sizeof(buffer), MSG_DONTWAIT) >= 0)
            ++count;
    return count;
}

// Sends the flood: DATAGRAMS_PER_TICK datagrams each tick, from the senders
// in turn, draining their answers between ticks, and notes when the client
// ends (it is reaped then). Bounded by count and time.
flood_result run_flood(const int* fds, const sockaddr_in& server_addr, harness::program& client, int client_port,
                       unsigned seed)
{
    const sockaddr_in client_addr = harness::loopback_address(client_port);
    flood_result result;
    std::mt19937 rng(seed);
    unsigned char datagram[OVERSIZE];
    timespec start = harness::now();
    long serial = 0;
    for (int tick = 0; tick < FLOOD_TICKS && harness::seconds_since(start) < FLOOD_TIME_BOUND; ++tick) {
        for (int j = 0; j < DATAGRAMS_PER_TICK; ++j, ++serial) {
            flood_kind kind = pick_kind(rng);
            std::size_t length = build_datagram(kind, rng, datagram);
            const sockaddr_in& to = aimed_at_client(kind) ? client_addr : server_addr;
            ssize_t sent = sendto(fds[serial % SENDERS], datagram, length, MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            if (sent == static_cast<ssize_t>(length))
                ++result.sent[kind_index(kind)];
            else
                ++result.send_failures;
        }
        result.answers_drained += drain(fds);
        if (tick % CLIENT_CHECK_TICKS == 0 && result.client_ended_at < 0 && harness::wait_exit(client, 0) != -1)
            result.client_ended_at = harness::seconds_since(start);
        fault::sleep_until(start, (tick + 1) * TICK_SECONDS);
    }
    result.answers_drained += drain(fds);
    result.seconds = harness::seconds_since(start);
    return result;
}

class HostileTrafficTest : public FaultTest {
protected:
    void SetUp() override
    {
        FaultTest::SetUp();
        for (int i = 0; i < SENDERS; ++i)
            senders[i] = harness::udp_socket(0, SENDER_ADDRESSES[i]);
    }
    void TearDown() override
    {
        close_senders();
        FaultTest::TearDown();
    }
    void close_senders()
    {
        for (int& fd : senders)
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
    }

    // One datagram of every kind the flood sends to the server, with the
    // answers read, so the server has run each of its code paths once
    // before its memory is measured.
    void warm_up_server(const sockaddr_in& server_addr)
    {
        std::mt19937 rng(1);
        unsigned char datagram[OVERSIZE];
        for (const flood_share& share : FLOOD_MIX) {
            if (aimed_at_client(share.kind))
                continue;
            std::size_t length = build_datagram(share.kind, rng, datagram);
            harness::send_to(senders[0], server_addr, datagram, length);
            harness::collect_answer(senders[0], 0);
        }
    }

    // Sends, from a fresh socket, a retransmit request marking every chunk
    // but 7 received; returns the answer.
    std::vector<harness::chunk> ask_for_chunk_7(const sockaddr_in& server_addr)
    {
        int probe = harness::udp_socket(0);
        bytes table(CHUNK_COUNT, ENTRY_RECEIVED);
        table[0] = ENTRY_MISSING;
        table[7] = ENTRY_MISSING;
        bytes request = harness::retransmit_request(table);
        harness::send_to(probe, server_addr, request.data(), request.size());
        std::vector<harness::chunk> answer = harness::collect_answer(probe, 2);
        close(probe);
        return answer;
    }

    // Prints and records what the flood sent; returns the datagrams sent.
    long report(const flood_result& flood, int requests_served)
    {
        long total = 0;
        std::string mix;
        for (int i = 0; i < MIX_KINDS; ++i) {
            total += flood.sent[i];
            mix += std::string(i ? ", " : "") + FLOOD_MIX[i].name + " " + std::to_string(flood.sent[i]);
        }
        RecordProperty("flood_datagrams", std::to_string(total));
        std::printf("hostile traffic: %ld datagrams in %.1f s from %d sockets (%s; %ld not sent); %ld answer "
                    "datagrams drained by the flood sockets; %d requests served\n",
                    total, flood.seconds, SENDERS, mix.c_str(), flood.send_failures, flood.answers_drained,
                    requests_served);
        return total;
    }

    int senders[SENDERS] = {-1, -1, -1, -1};
};

TEST_F(HostileTrafficTest, TransferSurvivesAFloodAndServerMemoryStaysFlat)
{
    const sockaddr_in server_addr = harness::loopback_address(SERVER_PORT);
    harness::program& server = start_server();
    warm_up_server(server_addr);

    // The legitimate transfer loses 10 % both ways and has a 1 s quiet
    // period, so it goes through rounds of retransmit requests while the
    // flood runs (the flood's requests and answers are lost alike).
    fault::set_rules(fault::random_loss(LOSS_PERCENT));
    timespec start = harness::now();
    harness::program& client = start_client(CLIENT_QUIET1_BIN);
    int client_port = fault::wait_for_udp_port(client.pid, 10);
    ASSERT_GT(client_port, 0) << "the client's socket is not in /proc/net/udp";
    ASSERT_NE(client_port, SERVER_PORT);
    // From now on, count what reaches the client from anywhere but the server.
    fault::set_rules(fault::random_loss(LOSS_PERCENT,
                                        "udp dport " + std::to_string(client_port) + " udp sport != "
                                            + std::to_string(SERVER_PORT) + " counter name foreign\n",
                                        "counter foreign {}\n"));
    long rss_before = fault::resident_kib(server.pid);
    ASSERT_GT(rss_before, 0);

    double flood_began = harness::seconds_since(start);
    flood_result flood = run_flood(senders, server_addr, client, client_port, 99);
    long rss_after = fault::resident_kib(server.pid);
    close_senders();
    // Foreign and invalid datagrams do not restart the client's quiet period,
    // so a datagram a millisecond cannot hold it: in 5 s its 1 s period has
    // ended several times, with answers of milliseconds between. (Two
    // rounds at least: one is impossible under 10 % loss.)
    fault::client_transcript during =
        fault::read_client_transcript(harness::read_stdout(client), QUIET_SECONDS);
    EXPECT_GE(during.rounds, 2) << "the flood held the client:\n" << harness::read_stdout(client);

    ASSERT_NE(harness::wait_exit(client, CLIENT_DEADLINE), -1)
        << "no complete transfer within " << CLIENT_DEADLINE << " s:\n" << harness::read_stdout(client);
    double transfer_seconds =
        flood.client_ended_at >= 0 ? flood_began + flood.client_ended_at : harness::seconds_since(start);
    expect_received_intact(client);
    fault::client_transcript t = fault::read_client_transcript(harness::read_stdout(client), QUIET_SECONDS);
    EXPECT_TRUE(t.well_formed) << t.problem << " in:\n" << harness::read_stdout(client);
    EXPECT_TRUE(t.complete);

    // The server lived through it, served the flood's requests, and still
    // answers correctly: a request missing only chunk 7 gets chunks 7 and
    // 1024, which every retransmit answer carries.
    ASSERT_EQ(harness::wait_exit(server, 0), -1) << "the server ended: " << harness::read_stderr(server);
    fault::server_transcript s = fault::read_server_transcript(harness::read_stdout(server));
    EXPECT_TRUE(s.well_formed) << s.problem;
    EXPECT_GT(flood.answers_drained, 0) << "the flood never reached the server";
    EXPECT_EQ(fault::counter_packets("foreign"),
              flood.sent[kind_index(flood_kind::forged_chunk)] + flood.sent[kind_index(flood_kind::invalid_chunk)])
        << "the forged and invalid chunks did not all reach the client's port";
    fault::clear_rules();
    std::vector<harness::chunk> answer = ask_for_chunk_7(server_addr);
    EXPECT_TRUE(answer == harness::expected_chunks(content, {7, CHUNK_COUNT})) << answer.size() << " datagrams";
    // The flood's whole answers go over the send budget of 127.0.0.1 (the
    // client's address too): the server says so, and nothing else.
    EXPECT_TRUE(expected::only_budget_drops(harness::read_stderr(server))) << harness::read_stderr(server);

    EXPECT_LE(rss_after, rss_before + RSS_TOLERANCE_KIB) << "server VmRSS grew during the flood";
    EXPECT_GE(report(flood, s.initial_requests + s.retransmit_requests), 20000)
        << "the flood was meant to be tens of thousands of datagrams";
    RecordProperty("rounds", t.rounds);
    RecordProperty("server_rss_kib", std::to_string(rss_before) + " -> " + std::to_string(rss_after));
    std::printf("hostile traffic: legitimate transfer under %d%% loss: %d rounds, %.1f s (ended %s the flood); "
                "server VmRSS %ld KiB before the flood, %ld KiB after\n",
                LOSS_PERCENT, t.rounds, transfer_seconds, flood.client_ended_at >= 0 ? "during" : "after", rss_before,
                rss_after);
}

}  // namespace
