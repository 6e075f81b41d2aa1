// SPDX-License-Identifier: MIT
// What the real server puts on the wire for each kind of answer, read off
// loopback by a packet socket and compared byte for byte with what one
// sendto per chunk would send. Every answer is checked on both send paths:
// segmentation offload, and the fallback the server takes for good when the
// kernel refuses offload (made here by a preloaded library that fails every
// UDP_SEGMENT send with EIO and counts the refusals on standard error).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "expected_output.h"
#include "fault_support.h"
#include "harness.h"
#include "packet_capture.h"
#include "protocol.h"

namespace {

using harness::bytes;

// As the preloaded library writes it, once per refused send.
const std::string REFUSED_LINE = "fail_first_call: refused a sendmsg with UDP_SEGMENT\n";

// After the last expected datagram, how long the recording listens for one
// more that should not be there.
constexpr int SETTLE_MS = 300;
// A receiving socket holds what has arrived by the time the recording ends.
constexpr int RECEIVED_IDLE_MS = 100;

int count_of(const std::string& text, const std::string& line)
{
    int n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        ++n;
    return n;
}

// A retransmit request whose table marks every chunk received except the
// listed ones, and the chunk numbers its answer holds, ascending, with the
// last chunk always among them. Missing entries take turns among values that
// are not "received".
struct retransmit {
    bytes request;
    std::vector<int> numbers;
};

retransmit asking_for(const std::vector<int>& missing)
{
    const unsigned char NOT_RECEIVED[] = {ENTRY_MISSING, 0x02, 0xff};
    bytes table(REQUEST_TABLE_ENTRIES, ENTRY_RECEIVED);
    retransmit r;
    for (int k = FIRST_CHUNK; k < LAST_CHUNK; ++k)
        if (std::find(missing.begin(), missing.end(), k) != missing.end()) {
            table[static_cast<std::size_t>(k)] = NOT_RECEIVED[r.numbers.size() % 3];
            r.numbers.push_back(k);
        }
    r.numbers.push_back(LAST_CHUNK);
    r.request = harness::retransmit_request(table);
    return r;
}

std::vector<int> range(int first, int last)
{
    std::vector<int> out;
    for (int k = first; k <= last; ++k)
        out.push_back(k);
    return out;
}

std::vector<int> join(std::vector<std::vector<int>> parts)
{
    std::vector<int> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct answer_case {
    const char* name;
    std::size_t file_size;
    bool selective;
    std::vector<int> missing;  // for a selective answer: the chunks it asks for (1024 is added)
};

// Gaps of every width, a run longer than one offload send, both ends.
const std::vector<int> GAPS = join({{1, 2, 3, 63, 64, 65, 66}, range(100, 230), {500, 502, 504, 506, 507}, range(1000, 1023)});
// On a 5000-byte file chunk 5 has 904 bytes and chunks 6 to 1024 none: the
// short chunk, its neighbours, and long runs of header-only chunks.
const std::vector<int> AROUND_SHORT = join({{1, 3, 4, 5, 6, 8}, range(10, 80), {700, 1022, 1023}});

const answer_case ANSWERS[] = {
    {"full", IMAGE_SIZE, false, {}},
    {"selective_with_gaps", IMAGE_SIZE, true, GAPS},
    {"short_file", 5000, false, {}},
    {"short_file_selective", 5000, true, AROUND_SHORT},
    {"empty_file", 0, false, {}},
};

class SendPathTest : public CaptureTest {
protected:
    void TearDown() override
    {
        if (rules_set && fault::network_is_private())
            fault::clear_rules();
        CaptureTest::TearDown();
    }

    // Starts the recording and the real server (on the chosen path), and
    // opens the requesting socket.
    void start(const bytes& content, send_path path) { CaptureTest::start(SERVER_BIN, content, path); }

    // Sends request and records the answer; expects exactly `expected` on
    // the wire and at the requester, and the chosen path to have sent it.
    void expect_answer(const bytes& request, const std::vector<bytes>& expected, send_path path)
    {
        harness::send_to(client_fd, harness::loopback_address(SERVER_PORT), request.data(), request.size());
        capture::read_recorded(recording, expected.size(), SETTLE_MS);
        std::vector<bytes> received = capture::receive_datagrams(client_fd, RECEIVED_IDLE_MS);

        EXPECT_EQ(capture::recording_drops(recording), 0u) << "the recording is incomplete";
        std::vector<bytes> sent = capture::payloads_of(recording.datagrams);
        EXPECT_TRUE(sent == expected) << "on the wire: " << capture::first_difference(sent, expected);
        EXPECT_TRUE(received == expected) << "at the requester: " << capture::first_difference(received, expected);
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        ASSERT_EQ(getsockname(client_fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
        for (const capture::datagram& d : recording.datagrams)
            ASSERT_EQ(d.destination_port, ntohs(local.sin_port)) << "a datagram to another port";

        const std::string errors = harness::read_stderr(server);
        if (path == send_path::offload) {
            EXPECT_GT(recording.offload_packets, 0) << "no datagram went out with segmentation offload";
        } else {
            EXPECT_EQ(recording.offload_packets, 0) << "offload packets on the fallback path";
            EXPECT_EQ(count_of(errors, REFUSED_LINE), 1)
                << "the server is to try offload once and then keep to the fallback; its standard error:\n"
                << errors;
        }
    }

    // Offload sends break a run of equal-size datagrams only where the size
    // changes or a call's 63 datagrams are full, so few datagrams leave
    // alone: at most one for each run of one size and one for each 63.
    void expect_few_alone()
    {
        const std::vector<capture::datagram>& d = recording.datagrams;
        int alone = 0;
        int sizes = d.empty() ? 0 : 1;
        for (std::size_t i = 0; i < d.size(); ++i) {
            alone += d[i].packet_datagrams == 1 ? 1 : 0;
            sizes += i > 0 && d[i].payload.size() != d[i - 1].payload.size() ? 1 : 0;
        }
        const int allowed = sizes + static_cast<int>(d.size()) / 63 + 1;
        EXPECT_LE(alone, allowed) << alone << " of " << d.size() << " datagrams left alone, in " << sizes
                                  << " runs of one size";
        RecordProperty("datagrams_alone", alone);
    }

    bool rules_set = false;
};

// One answer on one path.
struct answer_run {
    answer_case answer;
    send_path path;
};

void PrintTo(const answer_run& r, std::ostream* out) { *out << r.answer.name << "_" << path_name(r.path); }

std::vector<answer_run> every_answer_on_both_paths()
{
    std::vector<answer_run> runs;
    for (const answer_case& c : ANSWERS)
        for (send_path path : {send_path::offload, send_path::fallback})
            runs.push_back({c, path});
    return runs;
}

class AnswerTest : public SendPathTest, public testing::WithParamInterface<answer_run> {};

TEST_P(AnswerTest, LeavesAsOneSendPerChunk)
{
    const answer_case& c = GetParam().answer;
    const send_path path = GetParam().path;
    const bytes content = harness::random_bytes(c.file_size, 9);
    start(content, path);
    if (c.selective) {
        retransmit r = asking_for(c.missing);
        expect_answer(r.request, capture::expected_datagrams(content, r.numbers), path);
    } else {
        const bytes initial(INITIAL_TAG, INITIAL_TAG + INITIAL_REQUEST_SIZE);
        expect_answer(initial, capture::expected_datagrams(content, harness::all_chunk_numbers()), path);
    }
    if (path == send_path::offload) {
        EXPECT_EQ(harness::read_stderr(server), "");
        expect_few_alone();
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerTest, testing::ValuesIn(every_answer_on_both_paths()));

// The chunk the kernel refuses below, and how its header reads on the wire.
constexpr int REFUSED_CHUNK = 500;
const char REFUSED_HEADER[] = "0x30353030";  // "0500"

// Output rules that refuse every packet carrying chunk 0500's datagram. A
// plain datagram carries its header at the start of the UDP payload (bit 64
// of the transport header). An offload packet is seen whole by the output
// hook, so it is refused when any of its up to 63 datagrams of 1028 bytes is
// chunk 0500: the kernel then refuses the whole send, as a filter that looks
// at the first header of such a packet does, and the server has to get the
// other datagrams out without it.
std::string refuse_refused_chunk()
{
    const std::string match = "udp sport " + std::to_string(SERVER_PORT);
    const std::string single = std::to_string(28 + DATAGRAM_MAX);
    std::string rules = match + " meta length <= " + single + " @th,64,32 " + REFUSED_HEADER
                        + " counter name refused_alone drop\n";
    for (int i = 0; i < 63; ++i)
        rules += match + " meta length > " + single + " @th," + std::to_string(64 + i * DATAGRAM_MAX * 8) + ",32 "
                 + REFUSED_HEADER + " counter name refused_in_offload drop\n";
    return "counter refused_alone {}\ncounter refused_in_offload {}\n"
           "chain output {\ntype filter hook output priority filter; policy accept;\n"
           + rules + "}\n";
}

class RefusalTest : public SendPathTest, public testing::WithParamInterface<send_path> {};

// The datagram the kernel refuses in the middle of an answer is missing from
// it, and nothing else is.
TEST_P(RefusalTest, SkipsOnlyTheRefusedDatagram)
{
    ASSERT_TRUE(fault::network_is_private()) << "refusing to install firewall rules outside a private namespace";
    const send_path path = GetParam();
    const bytes content = harness::random_bytes(IMAGE_SIZE, 11);
    fault::set_rules(refuse_refused_chunk());
    rules_set = true;
    start(content, path);
    std::vector<int> numbers = harness::all_chunk_numbers();
    numbers.erase(std::find(numbers.begin(), numbers.end(), REFUSED_CHUNK));
    const bytes initial(INITIAL_TAG, INITIAL_TAG + INITIAL_REQUEST_SIZE);
    expect_answer(initial, capture::expected_datagrams(content, numbers), path);
    // The refusal took place, where this path meets it.
    if (path == send_path::offload) {
        EXPECT_GE(fault::counter_packets("refused_in_offload"), 1) << "no offload send was refused";
    } else {
        EXPECT_GE(fault::counter_packets("refused_alone"), 1) << "no datagram was refused";
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, RefusalTest, testing::Values(send_path::offload, send_path::fallback));

// Sends "INI" to the server from source port 0, which no socket can bind:
// a raw socket writes the UDP header itself (checksum 0: none).
void send_initial_from_port_zero()
{
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    ASSERT_GE(fd, 0) << "raw socket: " << std::strerror(errno);
    unsigned char datagram[8 + INITIAL_REQUEST_SIZE] = {};
    const std::uint16_t port = htons(SERVER_PORT);
    const std::uint16_t length = htons(sizeof(datagram));
    std::memcpy(datagram + 2, &port, sizeof(port));      // destination port; the source port stays 0
    std::memcpy(datagram + 4, &length, sizeof(length));  // UDP length
    std::memcpy(datagram + 8, INITIAL_TAG, INITIAL_REQUEST_SIZE);
    const sockaddr_in to = harness::loopback_address(0);
    const ssize_t sent = sendto(fd, datagram, sizeof(datagram), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    close(fd);
    ASSERT_EQ(sent, static_cast<ssize_t>(sizeof(datagram))) << std::strerror(errno);
}

// A request from port 0 gets no answer (none could be sent), and does not
// cost the answers to everyone else their offload path.
TEST_F(SendPathTest, RequestFromPortZeroLeavesOffloadInUse)
{
    const bytes content = harness::random_bytes(IMAGE_SIZE, 12);
    start(content, send_path::offload);
    send_initial_from_port_zero();
    const bytes initial(INITIAL_TAG, INITIAL_TAG + INITIAL_REQUEST_SIZE);
    expect_answer(initial, capture::expected_datagrams(content, harness::all_chunk_numbers()), send_path::offload);
    expect_few_alone();
    EXPECT_EQ(harness::read_stdout(server), expected::SERVER_SETUP + expected::INITIAL)
        << "the request from port 0 was taken for a request";
}

}  // namespace
