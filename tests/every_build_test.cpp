// SPDX-License-Identifier: MIT
// What a peer sees of every server build (unpaced, paced at a fixed rate,
// paced at a learned rate) and, for the source of its datagrams, of each of
// its send paths: every datagram leaves from the address its request was
// sent to; a read of the data file that stops short never goes out as whole
// chunks; a crowd of more requesters than a paced server answers side by
// side is served in full, each request in its turn. Only what reaches the
// peers is judged, so the server may read, budget and schedule as it likes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "kit.h"
#include "protocol.h"
#include "two_programs.h"

namespace {

struct server_build {
    const char* name;
    const char* binary;
};
const server_build BUILDS[] = {
    {"unpaced", SERVER_BIN},
    {"paced", PACED_SERVER_BIN},
    {"auto", AUTO_SERVER_BIN},
};
// The same builds without the send budget, for the crowd: its requesters
// share one address, which the budget holds to 8 answers at once.
const server_build CROWD_BUILDS[] = {
    {"unpaced", CROWD_SERVER_BIN},
    {"paced", CROWD_PACED_SERVER_BIN},
    {"auto", CROWD_AUTO_SERVER_BIN},
};

std::string build_name(const testing::TestParamInfo<server_build>& info) { return info.param.name; }
void PrintTo(const server_build& b, std::ostream* out) { *out << b.name; }

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What every program started with its logs in dir wrote to standard error
// (the harness names those files *.err).
std::string standard_errors_in(const std::string& dir)
{
    std::string all;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return all;
    while (const dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".err") == 0)
            all += read_text(dir + "/" + name);
    }
    closedir(d);
    return all;
}

// ---- The source of every datagram, on each send path ----

// The two ways the server hands datagrams to the kernel: runs of equal size
// as one buffer the kernel cuts (segmentation offload, which loopback
// takes), or one message each with sendmmsg, which the server falls back to
// for good once a device refuses offload.
enum class send_path { offload, sendmmsg };

// What the preloaded module writes to standard error for each offload send
// it refuses (tests/support/fail_first_call.cpp).
const char REFUSED_SEGMENTATION_LINE[] = "fail_first_call: refused a sendmsg with UDP_SEGMENT";

struct source_case {
    server_build build;
    send_path path;
};

std::vector<source_case> every_source_case()
{
    std::vector<source_case> out;
    for (const auto& b : BUILDS)
        for (send_path p : {send_path::offload, send_path::sendmmsg})
            out.push_back({b, p});
    return out;
}

void PrintTo(const source_case& c, std::ostream* out)
{
    *out << c.build.name << (c.path == send_path::offload ? " offload" : " sendmmsg");
}

std::string source_case_name(const testing::TestParamInfo<source_case>& info)
{
    return std::string(info.param.build.name) + (info.param.path == send_path::offload ? "_offload" : "_sendmmsg");
}

class SourceAddressTest : public testing::TestWithParam<source_case> {
protected:
    void SetUp() override
    {
        dir = harness::make_temp_dir();
        script_dir = harness::make_temp_dir();
    }
    void TearDown() override
    {
        harness::remove_tree(dir);
        harness::remove_tree(script_dir);
    }
    // A script that starts binary with offload refused: the kit starts the
    // program it is given as it is, so the fault module comes in this way.
    std::string with_offload_refused(const std::string& binary)
    {
        const harness::launch_options refused = harness::failing("udp_segment");
        const std::string path = script_dir + "/server_offload_refused";
        std::ofstream script(path);
        script << "#!/bin/sh\n"
               << "LD_PRELOAD='" << refused.preload << "' FAIL_FIRST_CALL='" << refused.fail_first << "' "
               << "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:verify_asan_link_order=0\" exec '" << binary << "'\n";
        script.close();
        EXPECT_EQ(chmod(path.c_str(), 0755), 0);
        return path;
    }
    std::string dir;
    std::string script_dir;
};

// The kit's check of the rule, against this build on this path: "INI" and a
// retransmit request sent to 192.0.2.1 (added to the loopback), then a
// retransmit request to 127.0.0.1; every datagram of each answer must come
// from the address and port that answer's request went to.
TEST_P(SourceAddressTest, EveryDatagramLeavesFromTheAddressAsked)
{
    const source_case& c = GetParam();
    conform::settings s;
    s.server = c.path == send_path::sendmmsg ? with_offload_refused(c.build.binary) : c.build.binary;
    const conform::scenario* rule = nullptr;
    for (const auto& scenario : conform::server_scenarios())
        if (scenario.names.front() == "server.any_local_address")
            rule = &scenario;
    ASSERT_NE(rule, nullptr) << "the kit has no scenario server.any_local_address";
    conform::verdicts out;
    rule->run(s, dir, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, conform::outcome::pass) << conform::format_verdict(out[0]);

    // The refusals show that the answers went out by sendmmsg alone.
    const std::string errors = standard_errors_in(dir);
    if (c.path == send_path::sendmmsg) {
        EXPECT_NE(errors.find(REFUSED_SEGMENTATION_LINE), std::string::npos)
            << "the server never asked for offload, so this case says nothing about sendmmsg; standard error: "
            << errors;
    } else {
        EXPECT_EQ(errors, "");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryBuild, SourceAddressTest, testing::ValuesIn(every_source_case()), source_case_name);

// ---- A read that stops short ----

// The chunk whose read stops short, 10 bytes into it: the read returns the
// bytes before that offset alone, once, as a file cut under the server would.
constexpr int SHORT_CHUNK = 500;
const std::string SHORT_READ = "pread_short@" + std::to_string(chunk_offset(SHORT_CHUNK) + 10) + "#1";

class ShortReadTest : public TwoProgramTest, public testing::WithParamInterface<server_build> {};

// The bytes a correct server sends for chunk k of content.
harness::bytes chunk_bytes(const harness::bytes& content, int k)
{
    const auto first = content.begin() + chunk_offset(k);
    return harness::bytes(first, first + CHUNK_SIZE);
}

// One answer as it arrives: every datagram until chunk 1024, which ends
// every answer of our server, then any that follow within the idle check.
// How many chunks a server leaves out of an answer is its own affair, so the
// peer cannot wait for a count.
std::vector<harness::chunk> collect_until_last(int fd)
{
    std::vector<harness::chunk> out;
    unsigned char datagram[DATAGRAM_MAX + 1];
    const timespec start = harness::now();
    bool last_seen = false;
    for (;;) {
        const int left = harness::ANSWER_DEADLINE_MS - static_cast<int>(harness::seconds_since(start) * 1000);
        const ssize_t n = harness::receive(fd, datagram, sizeof(datagram), last_seen ? harness::IDLE_CHECK_MS : left);
        if (n < 0 || (!last_seen && left <= 0))
            return out;
        if (n < HEADER_SIZE)
            continue;
        const std::size_t size = static_cast<std::size_t>(n) < sizeof(datagram) ? static_cast<std::size_t>(n) : sizeof(datagram);
        out.push_back({parse_chunk_number(datagram), harness::bytes(datagram + HEADER_SIZE, datagram + size)});
        last_seen = last_seen || out.back().number == LAST_CHUNK;
    }
}

// A scripted peer asks for the file: every chunk that arrives holds the
// file's bytes, whatever the read gave; chunks the server could not read
// whole are missing, not wrong, and come in the next round, and the server
// says on standard error that it left them out.
TEST_P(ShortReadTest, ChunksReadShortAreNotSentAsWhole)
{
    harness::program& server = start_server("", harness::failing(SHORT_READ), GetParam().binary);
    const int peer = harness::udp_socket(0);
    const sockaddr_in to = harness::loopback_address(SERVER_PORT);
    harness::send_to(peer, to, INITIAL_TAG, INITIAL_REQUEST_SIZE);
    std::vector<bool> received(CHUNK_COUNT + 1, false);
    int wrong = 0;
    int first_wrong = 0;
    auto take = [&](const std::vector<harness::chunk>& answer) {
        for (const harness::chunk& c : answer) {
            if (!is_chunk_number(c.number))
                continue;
            if (c.payload != chunk_bytes(content, c.number)) {
                if (wrong++ == 0)
                    first_wrong = c.number;
                continue;
            }
            received[c.number] = true;
        }
    };
    take(collect_until_last(peer));
    int missing = 0;
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k)
        missing += received[k] ? 0 : 1;
    EXPECT_EQ(wrong, 0) << wrong << " chunks of the first answer did not hold the file's bytes, the first chunk "
                        << first_wrong << ": a read that stopped short went out as whole chunks";

    // The next round asks for what is missing, as a client does.
    harness::bytes table(CHUNK_COUNT + 1, ENTRY_MISSING);
    for (int k = FIRST_CHUNK; k < LAST_CHUNK; ++k)
        table[k] = received[k] ? ENTRY_RECEIVED : ENTRY_MISSING;
    const harness::bytes request = harness::retransmit_request(table);
    harness::send_to(peer, to, request.data(), request.size());
    take(collect_until_last(peer));
    close(peer);
    int still_missing = 0;
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k)
        still_missing += received[k] ? 0 : 1;
    EXPECT_EQ(wrong, 0) << "the second answer held chunks that were not the file's bytes";
    EXPECT_EQ(still_missing, 0) << "chunks still missing after a retransmit request for them";
    // A server may also read the rest again and send it whole; one that left
    // chunks out says so.
    const std::string errors = harness::read_stderr(server);
    if (missing > 0) {
        EXPECT_NE(errors.find("server: cannot read \"ugbits.txt\""), std::string::npos)
            << "the server left " << missing << " chunks out and did not say so; standard error: " << errors;
    }
}

// The real client against the same fault: it ends with the file byte for
// byte (a round later where chunks were left out), never with status 0 and
// other bytes.
TEST_P(ShortReadTest, ClientEndsWithTheServedFile)
{
    start_server("", harness::failing(SHORT_READ), GetParam().binary);
    harness::program& client = start_client(CLIENT_QUIET1_BIN);
    ASSERT_EQ(harness::wait_exit(client, 60), 0) << harness::read_stderr(client);
    expect_received_intact(client);
}

INSTANTIATE_TEST_SUITE_P(EveryBuild, ShortReadTest, testing::ValuesIn(BUILDS), build_name);

// ---- More requesters than a paced server answers side by side ----

// A paced server sends up to 256 answers side by side; a request that finds
// them all busy waits in the socket's queue for one to end. A crowd larger
// than that, each requester a socket of its own, sending its "INI" once.
constexpr int CROWD = 300;
// The requests are sent in waves, so that no more wait in the server's
// queue at once than its default size surely holds (about 250 initial
// requests): a wave goes when fewer than WAVE * 2 of those sent have seen a
// datagram yet.
constexpr int WAVE = 32;
// A requester whose answer stopped for this long asks for what it lacks, as
// a client does after its quiet period.
constexpr double QUIET_SECONDS = 1.0;
// The whole crowd is served well within this on any machine; it bounds a
// server that never answers some.
constexpr double CROWD_DEADLINE_SECONDS = 120.0;
// Once every request is sent, a crowd that has heard nothing for this long
// while some of it still lacks chunks will hear nothing more.
constexpr double CROWD_SILENCE_SECONDS = 10.0;

struct requester {
    int fd = -1;
    bool sent = false;
    std::vector<bool> received = std::vector<bool>(CHUNK_COUNT + 1, false);
    int count = 0;
    int wrong = 0;
    timespec last{};
    int retransmits = 0;
};

using CrowdTest = ShortReadTest;

TEST_P(CrowdTest, MoreRequestersThanSlotsAreAllServedByteExact)
{
    start_server("", {}, GetParam().binary);
    const sockaddr_in to = harness::loopback_address(SERVER_PORT);
    std::vector<requester> crowd(CROWD);
    std::vector<pollfd> ready(CROWD);
    for (int i = 0; i < CROWD; ++i) {
        crowd[i].fd = harness::udp_socket(0);
        ready[i] = pollfd{crowd[i].fd, POLLIN, 0};
    }
    const timespec start = harness::now();
    int sent = 0;
    int complete = 0;
    std::vector<unsigned char> datagram(DATAGRAM_MAX + 1);
    timespec last_heard = start;
    while (complete < CROWD && harness::seconds_since(start) < CROWD_DEADLINE_SECONDS
           && (sent < CROWD || harness::seconds_since(last_heard) < CROWD_SILENCE_SECONDS)) {
        int waiting = 0;
        for (int i = 0; i < sent; ++i)
            waiting += crowd[i].count == 0 ? 1 : 0;
        for (int n = 0; waiting < 2 * WAVE && n < WAVE && sent < CROWD; ++n, ++sent) {
            harness::send_to(crowd[sent].fd, to, INITIAL_TAG, INITIAL_REQUEST_SIZE);
            crowd[sent].sent = true;
            crowd[sent].last = harness::now();
        }
        (void)poll(ready.data(), ready.size(), 20);
        for (int i = 0; i < CROWD; ++i) {
            requester& r = crowd[i];
            if ((ready[i].revents & POLLIN) != 0) {
                ssize_t n;
                while ((n = recv(r.fd, datagram.data(), datagram.size(), MSG_DONTWAIT)) >= HEADER_SIZE) {
                    const int k = parse_chunk_number(datagram.data());
                    r.last = harness::now();
                    last_heard = r.last;
                    if (!is_chunk_number(k))
                        continue;
                    const harness::bytes expected = chunk_bytes(content, k);
                    if (n != DATAGRAM_MAX || std::memcmp(datagram.data() + HEADER_SIZE, expected.data(), CHUNK_SIZE) != 0) {
                        ++r.wrong;
                        continue;
                    }
                    if (!r.received[k]) {
                        r.received[k] = true;
                        if (++r.count == CHUNK_COUNT)
                            ++complete;
                    }
                }
            }
            // A requester whose answer began and then stopped short asks for
            // the rest; one that got nothing does not ask again: its request
            // is waiting, or the server dropped it.
            if (r.count > 0 && r.count < CHUNK_COUNT && harness::seconds_since(r.last) > QUIET_SECONDS) {
                harness::bytes table(CHUNK_COUNT + 1, ENTRY_MISSING);
                for (int k = FIRST_CHUNK; k < LAST_CHUNK; ++k)
                    table[k] = r.received[k] ? ENTRY_RECEIVED : ENTRY_MISSING;
                const harness::bytes request = harness::retransmit_request(table);
                harness::send_to(r.fd, to, request.data(), request.size());
                r.last = harness::now();
                ++r.retransmits;
            }
        }
    }
    const double seconds = harness::seconds_since(start);
    int got_nothing = 0;
    int partial = 0;
    int wrong = 0;
    int retransmits = 0;
    int first_without = -1;
    for (int i = 0; i < CROWD; ++i) {
        const requester& r = crowd[i];
        if (r.count == 0 && first_without < 0)
            first_without = i + 1;
        got_nothing += r.count == 0 ? 1 : 0;
        partial += r.count > 0 && r.count < CHUNK_COUNT ? 1 : 0;
        wrong += r.wrong;
        retransmits += r.retransmits;
        close(r.fd);
    }
    RecordProperty("crowd_seconds", std::to_string(seconds));
    RecordProperty("retransmit_requests", retransmits);
    EXPECT_EQ(sent, CROWD) << "the crowd's requests were not all sent";
    EXPECT_EQ(got_nothing, 0) << got_nothing << " of " << CROWD << " requesters got nothing in "
                              << seconds << " s (the first of them requester " << first_without
                              << " in the order they asked): their requests were read and not answered";
    EXPECT_EQ(partial, 0) << partial << " requesters got part of the file only";
    EXPECT_EQ(wrong, 0) << wrong << " datagrams did not hold the file's bytes for their number";
    EXPECT_EQ(complete, CROWD);
}

INSTANTIATE_TEST_SUITE_P(EveryBuild, CrowdTest, testing::ValuesIn(CROWD_BUILDS), build_name);

}  // namespace
