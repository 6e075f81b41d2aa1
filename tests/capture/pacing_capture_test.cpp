// SPDX-License-Identifier: MIT
// The paced server's answers, judged from the times its packets left as a
// packet socket records them (properties of the recording, not timed
// assertions):
// - from above: a token bucket replayed over each answer never runs dry. It
//   starts the answer with one burst, fills at the rate and holds at most two
//   bursts: the server may make up a late wake-up with one burst sent at
//   once, never with a run of them, and never makes up idle time.
// - from below: the rate each answer achieved, from its first burst to its
//   last, is within RATE_TOLERANCE of the setting, less only the time of a
//   rare stall (a server held up by more than the burst it makes up).
// - answers to different requesters go out side by side, and a newer request
//   from a requester stops what is left of its older answer.
// The four cases run on both send paths, several variants at a time, each
// in a process of its own with its own network namespace, recording and
// server: they spend their time waiting for the pacer, so variants side by
// side take about as long as the slowest. A failure names the case and
// path it happened on.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <iterator>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture_fixture.h"
#include "harness.h"
#include "packet_capture.h"
#include "protocol.h"

namespace {

using harness::bytes;

// What the paced build promises: each datagram counts as its IP packet (28
// bytes of headers more), and at this rate a burst holds 8 datagrams (two
// fit a bottleneck queue of 16 frames). Spelled out here rather than taken
// from the server's headers, so that a change there is a change the test
// sees.
constexpr int PACE_BURST = 8;
constexpr int IP_UDP_HEADER_BYTES = 28;
constexpr double RATE_BYTES_PER_SECOND = PACED_RATE_KBIT * 1000.0 / 8;
constexpr double BURST_BYTES = PACE_BURST * (IP_UDP_HEADER_BYTES + DATAGRAM_MAX);

// How far the achieved rate may be from the setting, either way. A late
// wake-up is made up by the next burst, so a loaded machine keeps the rate
// unless a wake-up comes more than a burst (3.75 ms here) late; a pacer 2.5 %
// off either way fails.
constexpr double RATE_TOLERANCE = 0.015;

// A packet's time stamp is taken on its way out, a little after the server
// read its clock to decide the packet was due; when that little is longer for
// one packet than for a later one, the two look closer than they left. The
// bucket may run this far dry (at 18 Mbit/s, about 2 packets).
constexpr double STAMP_SLACK_SECONDS = 0.001;

constexpr int SETTLE_MS = 300;

// While an answer is still coming, a case takes what its recording holds
// this often rather than at every packet (recording::batch_ms): with both
// paths side by side, two readers woken at every packet kept the servers
// from the CPU on a busy machine, and the answers came out slow.
constexpr int READ_BATCH_MS = 20;

// How many variants of the pacing cases run side by side (see below): the
// build sets it, two in a sanitizer build, whose servers are several times
// slower.
#ifndef PACING_AT_ONCE
#define PACING_AT_ONCE 2
#endif
constexpr std::size_t VARIANTS_AT_ONCE = PACING_AT_ONCE;

// The clock the recording's time stamps are on.
double realtime_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// How late this process is woken while an answer is recorded: a thread
// sleeps a millisecond at a time and keeps each overrun beyond
// NOTICED_LATENESS, stamped on the recording's clock. A server held up
// between reading its clock and sending makes two datagrams look closer
// than they left; when the test itself was held up as long about then, the
// machine's run queue did it, not the pacer, and the bucket is not judged.
constexpr double NOTICED_LATENESS = 0.0002;
struct late_wakeup {
    double at;
    double overrun;
};
struct lateness_monitor {
    std::mutex lock;
    std::vector<late_wakeup> seen;
    std::atomic<bool> stop{false};
    std::thread sampler;
};

void start_monitor(lateness_monitor& m)
{
    m.seen.reserve(4096);
    m.sampler = std::thread([&m] {
        while (!m.stop.load()) {
            const double before = realtime_seconds();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const double overrun = realtime_seconds() - before - 0.001;
            if (overrun > NOTICED_LATENESS) {
                std::lock_guard<std::mutex> hold(m.lock);
                if (m.seen.size() < m.seen.capacity())
                    m.seen.push_back({before + 0.001, overrun});
            }
        }
    });
}

void stop_monitor(lateness_monitor& m)
{
    m.stop = true;
    if (m.sampler.joinable())
        m.sampler.join();
}

// The longest the test was held up from `from` to `to` on the recording's clock.
double worst_lateness(lateness_monitor& m, double from, double to)
{
    std::lock_guard<std::mutex> hold(m.lock);
    double worst = 0;
    for (const late_wakeup& w : m.seen)
        if (w.at + w.overrun >= from && w.at <= to)
            worst = std::max(worst, w.overrun);
    return worst;
}

// Thrown by a judgement the machine's load made: the variant runs once more.
struct machine_too_busy {
    std::string what;
};

// The monitor of the variant this process runs (one a child).
lateness_monitor* monitor = nullptr;

// When a judgement of an answer fails and the test itself was held up
// longer than the bucket's slack while the answer left, the machine's run
// queue, not the pacer, may have made it: the variant runs once more
// (machine_too_busy). The slack is what a server may be held up between its
// clock and its send; the test woken later than that means the machine
// held processes up longer.
void not_judged_when_busy(bool judged_ok, const std::vector<capture::datagram>& answer, const std::string& what)
{
    if (judged_ok || monitor == nullptr || answer.empty())
        return;
    const double held = worst_lateness(*monitor, answer.front().time - 0.005, answer.back().time);
    if (held > STAMP_SLACK_SECONDS)
        throw machine_too_busy{what + ": the test itself was woken up to " + std::to_string(held * 1e3)
                               + " ms late while the answer left"};
}

double packet_bytes(const capture::datagram& d) { return IP_UDP_HEADER_BYTES + static_cast<double>(d.payload.size()); }

struct bucket_result {
    double deepest_debt = 0;  // bytes the answer went beyond the bucket
    std::size_t at = 0;       // the datagram where it did
};

// Replays the server's token bucket at rate (bytes a second) over one
// answer's datagrams.
bucket_result replay_bucket(const std::vector<capture::datagram>& answer, double rate)
{
    bucket_result r{-1e300, 0};
    double tokens = BURST_BYTES;
    for (std::size_t i = 0; i < answer.size(); ++i) {
        if (i > 0)
            tokens = std::min(2 * BURST_BYTES, tokens + rate * (answer[i].time - answer[i - 1].time));
        tokens -= packet_bytes(answer[i]);
        if (-tokens > r.deepest_debt)
            r = {-tokens, i};
    }
    return r;
}

// The rate one answer achieved, in bytes a second: the bytes of all its
// bursts but the last over the time from its first to its last.
double achieved_rate(const std::vector<capture::datagram>& answer)
{
    const std::size_t last_burst = (answer.size() - 1) / PACE_BURST * PACE_BURST;
    double total = 0;
    for (std::size_t i = 0; i < last_burst; ++i)
        total += packet_bytes(answer[i]);
    return total / (answer[last_burst].time - answer.front().time);
}

// The rate the pacer kept between stalls. A stall is a gap from one burst to
// the next of more than two bursts' time at `rate`: the server was held up
// by more than the one burst it makes up (a busy machine), and by design it
// does not make up the rest. That rest is taken out of the answer's time; a
// pacer off by a few per cent stretches or shrinks every gap a little and
// stalls nowhere, so it is judged on its whole time. At most one gap in
// MAX_STALL_SHARE may stall, or the answer fails as a whole.
constexpr int MAX_STALL_SHARE = 10;
struct kept_rate {
    double bytes_per_second = 0;
    int stalls = 0;
    int gaps = 0;
    double stalled_seconds = 0;
};
kept_rate rate_between_stalls(const std::vector<capture::datagram>& answer, double rate)
{
    const std::size_t last_burst = (answer.size() - 1) / PACE_BURST * PACE_BURST;
    double total = 0;
    for (std::size_t i = 0; i < last_burst; ++i)
        total += packet_bytes(answer[i]);
    const double burst_seconds = BURST_BYTES / rate;
    kept_rate k;
    for (std::size_t b = PACE_BURST; b <= last_burst; b += PACE_BURST) {
        const double gap = answer[b].time - answer[b - PACE_BURST].time;
        ++k.gaps;
        if (gap > 2 * burst_seconds) {
            ++k.stalls;
            k.stalled_seconds += gap - 2 * burst_seconds;
        }
    }
    k.bytes_per_second = total / (answer[last_burst].time - answer.front().time - k.stalled_seconds);
    return k;
}

// Holds one answer (its datagrams in the order they left) to rate_kbit
// (below 67584 kbit/s, where bursts are 8 datagrams) from above and from
// below; `what` names it in failure messages.
void expect_paced(const std::vector<capture::datagram>& answer, const std::string& what,
                  double rate_kbit = PACED_RATE_KBIT)
{
    ASSERT_GT(answer.size(), static_cast<std::size_t>(PACE_BURST)) << what;
    const double rate = rate_kbit * 1000 / 8;
    const bucket_result b = replay_bucket(answer, rate);
    const kept_rate kept = rate_between_stalls(answer, rate);
    const double achieved = kept.bytes_per_second;
    const bool bucket_ok = b.deepest_debt <= rate * STAMP_SLACK_SECONDS;
    const bool stalls_ok = kept.stalls * MAX_STALL_SHARE <= kept.gaps;
    const bool rate_ok = std::abs(achieved / rate - 1) <= RATE_TOLERANCE;
    not_judged_when_busy(bucket_ok && stalls_ok && rate_ok, answer, what);
    EXPECT_LE(b.deepest_debt, rate * STAMP_SLACK_SECONDS)
        << what << ": datagram " << b.at << " left " << b.deepest_debt
        << " bytes beyond a bucket of two bursts at the rate (" << (answer[b.at].time - answer.front().time) * 1e3
        << " ms into the answer)";
    EXPECT_LE(kept.stalls * MAX_STALL_SHARE, kept.gaps)
        << what << ": " << kept.stalls << " of " << kept.gaps << " gaps between bursts stalled, "
        << kept.stalled_seconds * 1e3 << " ms beyond the one burst made up";
    EXPECT_GE(achieved, rate * (1 - RATE_TOLERANCE)) << what << ": achieved " << achieved * 8 / 1000 << " kbit/s for " << rate_kbit;
    EXPECT_LE(achieved, rate * (1 + RATE_TOLERANCE)) << what << ": achieved " << achieved * 8 / 1000 << " kbit/s for " << rate_kbit;
    testing::Test::RecordProperty(what + "_achieved_kbit", std::to_string(achieved * 8 / 1000));
    testing::Test::RecordProperty(what + "_stalls", kept.stalls);
}

std::vector<capture::datagram> to_port(const std::vector<capture::datagram>& all, int port)
{
    std::vector<capture::datagram> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [port](const capture::datagram& d) { return d.destination_port == port; });
    return out;
}

// The port a requesting socket was given, which its answer is sent to.
int local_port(int fd)
{
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        throw std::runtime_error("getsockname failed");
    return ntohs(local.sin_port);
}

const bytes INITIAL(INITIAL_TAG, INITIAL_TAG + INITIAL_REQUEST_SIZE);

class PacingTest : public CaptureTest {
protected:
    void SetUp() override
    {
        CaptureTest::SetUp();
        content = harness::random_bytes(IMAGE_SIZE, 13);
    }

    // The cases, each run on one path against a server of its own (started
    // by the runner) serving content.
    void full_answers_keep_to_the_rate_also_after_an_idle_second(send_path path);
    void two_requesters_are_answered_side_by_side(send_path path);
    void a_newer_request_replaces_the_answer_in_flight(send_path path);
    void a_learned_rate_is_taken_from_the_retransmit_request_and_kept_for_the_host(send_path path);

    void ask(int fd, const bytes& request)
    {
        harness::send_to(fd, harness::loopback_address(SERVER_PORT), request.data(), request.size());
    }

    bytes content;
};

// Two full answers to one requester, the second after a second of silence:
// each exactly as sent, on the chosen path, and each held to the rate. The
// second owes nothing for the idle second: its bursts do not leave back to
// back to catch up.
void PacingTest::full_answers_keep_to_the_rate_also_after_an_idle_second(send_path path)
{
    const bool offload = path == send_path::offload;
    ask(client_fd, INITIAL);
    capture::read_recorded(recording, CHUNK_COUNT, SETTLE_MS);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ask(client_fd, INITIAL);
    capture::read_recorded(recording, 2 * CHUNK_COUNT, SETTLE_MS);

    ASSERT_EQ(capture::recording_drops(recording), 0u) << "the recording is incomplete";
    const std::vector<bytes> one = capture::expected_datagrams(content, harness::all_chunk_numbers());
    std::vector<bytes> expected(one);
    expected.insert(expected.end(), one.begin(), one.end());
    const std::vector<bytes> sent = capture::payloads_of(recording.datagrams);
    ASSERT_TRUE(sent == expected) << capture::first_difference(sent, expected);
    if (offload) {
        EXPECT_GT(recording.offload_packets, 0) << "no datagram went out with segmentation offload";
    } else {
        EXPECT_EQ(recording.offload_packets, 0) << "offload packets on the fallback path";
    }

    const auto& d = recording.datagrams;
    expect_paced({d.begin(), d.begin() + CHUNK_COUNT}, "first");
    expect_paced({d.begin() + CHUNK_COUNT, d.end()}, "after_idle_second");
}

// Two requesters at once: both answers start together and go side by side,
// each at the rate; neither waits for the other to end.
void PacingTest::two_requesters_are_answered_side_by_side(send_path)
{
    const int other_fd = harness::udp_socket(0);
    ask(client_fd, INITIAL);
    ask(other_fd, INITIAL);
    capture::read_recorded(recording, 2 * CHUNK_COUNT, SETTLE_MS);
    ASSERT_EQ(capture::recording_drops(recording), 0u) << "the recording is incomplete";

    const std::vector<bytes> expected = capture::expected_datagrams(content, harness::all_chunk_numbers());
    const std::vector<capture::datagram> first = to_port(recording.datagrams, local_port(client_fd));
    const std::vector<capture::datagram> second = to_port(recording.datagrams, local_port(other_fd));
    close(other_fd);
    ASSERT_EQ(first.size() + second.size(), recording.datagrams.size()) << "datagrams to neither requester";
    const std::vector<bytes> first_sent = capture::payloads_of(first), second_sent = capture::payloads_of(second);
    ASSERT_TRUE(first_sent == expected) << "first requester: " << capture::first_difference(first_sent, expected);
    ASSERT_TRUE(second_sent == expected)
        << "second requester: " << capture::first_difference(second_sent, expected);

    EXPECT_LT(second.front().time, first[PACE_BURST].time)
        << "the second answer began " << (second.front().time - first.front().time) * 1e3
        << " ms after the first, later than the first's second burst";
    expect_paced(first, "first_requester");
    expect_paced(second, "second_requester");
}

// A retransmit request read while the full answer is under way replaces it:
// after the request, at most the burst already leaving of the older answer,
// then exactly the newer answer, and nothing of the older one again.
void PacingTest::a_newer_request_replaces_the_answer_in_flight(send_path)
{
    ask(client_fd, INITIAL);
    // Some bursts of the full answer first (a tenth of it takes 48 ms).
    capture::read_recorded(recording, CHUNK_COUNT / 10, 0);
    bytes table(REQUEST_TABLE_ENTRIES, ENTRY_RECEIVED);
    // What the newer answer holds: the chunks its table marks missing,
    // and the last chunk, which the table has no entry for.
    const std::vector<int> numbers = {1, 2, 3, 500, 501, 1000, LAST_CHUNK};
    for (int k : numbers)
        if (k != LAST_CHUNK)
            table[k] = ENTRY_MISSING;
    ask(client_fd, harness::retransmit_request(table));
    const double asked_at = realtime_seconds();
    // How many datagrams follow depends on when the request was read.
    capture::read_recorded(recording, 0, SETTLE_MS);

    // The full answer ascends from chunk 1; the newer one begins where a
    // chunk number goes down again.
    const std::vector<bytes> sent = capture::payloads_of(recording.datagrams);
    std::size_t replaced_at = 1;
    while (replaced_at < sent.size() && sent[replaced_at] > sent[replaced_at - 1])
        ++replaced_at;
    const std::vector<bytes> newer = capture::expected_datagrams(content, numbers);
    const std::vector<bytes> older = capture::expected_datagrams(content, harness::all_chunk_numbers());
    ASSERT_LT(replaced_at, older.size()) << "the full answer went out whole after the newer request";
    const std::vector<bytes> sent_older(sent.begin(), sent.begin() + static_cast<long>(replaced_at));
    const std::vector<bytes> sent_newer(sent.begin() + static_cast<long>(replaced_at), sent.end());
    EXPECT_TRUE(std::equal(sent_older.begin(), sent_older.end(), older.begin())) << "the full answer's start";
    EXPECT_TRUE(sent_newer == newer) << "after the newer request: " << capture::first_difference(sent_newer, newer);

    const auto late = std::count_if(recording.datagrams.begin(),
                                    recording.datagrams.begin() + static_cast<long>(replaced_at),
                                    [asked_at](const capture::datagram& d) { return d.time > asked_at; });
    EXPECT_LE(late, PACE_BURST) << late << " datagrams of the full answer left after the newer request was sent";
    RecordProperty("full_answer_datagrams_sent", std::to_string(replaced_at));
}

// The server that learns its rate: the first answer goes at the start rate
// (built here as the paced server's); a retransmit request whose table shows
// a queue that overflowed (every chunk up to 500, then one in two) sets the
// host's rate to 0.9 x achieved x 0.5, which the retransmit answer keeps; an
// initial request from another port of the same host probes 10 % above it.
void PacingTest::a_learned_rate_is_taken_from_the_retransmit_request_and_kept_for_the_host(send_path)
{
    ask(client_fd, INITIAL);
    capture::read_recorded(recording, CHUNK_COUNT, SETTLE_MS);
    ASSERT_EQ(recording.datagrams.size(), static_cast<std::size_t>(CHUNK_COUNT));
    const std::vector<capture::datagram> first = recording.datagrams;
    expect_paced(first, "start_rate");
    const double achieved_kbit = achieved_rate(first) * 8 / 1000;

    bytes table(REQUEST_TABLE_ENTRIES, ENTRY_RECEIVED);
    std::vector<int> missing;
    for (int k = 501; k < LAST_CHUNK; k += 2)
        missing.push_back(k);
    for (int k : missing)
        table[k] = ENTRY_MISSING;
    missing.push_back(LAST_CHUNK);
    recording.datagrams.clear();
    ask(client_fd, harness::retransmit_request(table));
    capture::read_recorded(recording, missing.size(), SETTLE_MS);
    const std::vector<bytes> expected = capture::expected_datagrams(content, missing);
    const std::vector<bytes> sent = capture::payloads_of(recording.datagrams);
    ASSERT_TRUE(sent == expected) << capture::first_difference(sent, expected);
    // The estimate is 0.9 x achieved x the density after the split, 0.5
    // or a little less (the split may fall a datagram early).
    const double learned_kbit = 0.9 * achieved_kbit * 0.5;
    // What the retransmit answer kept to, on its own bounds: a bucket at
    // the setting cannot be replayed without knowing the setting exactly.
    const double learned_achieved =
        rate_between_stalls(recording.datagrams, learned_kbit * 1000 / 8).bytes_per_second * 8 / 1000;
    not_judged_when_busy(std::abs(learned_achieved - learned_kbit) <= learned_kbit * 0.03, recording.datagrams,
                         "the retransmit answer's rate");
    EXPECT_NEAR(learned_achieved, learned_kbit, learned_kbit * 0.03) << "the retransmit answer's rate";

    const int other_fd = harness::udp_socket(0);
    recording.datagrams.clear();
    ask(other_fd, INITIAL);
    capture::read_recorded(recording, CHUNK_COUNT, SETTLE_MS);
    close(other_fd);
    ASSERT_EQ(recording.datagrams.size(), static_cast<std::size_t>(CHUNK_COUNT));
    // The next answer's setting is known only as closely as the learned
    // rate was measured: held to 10 % above it within RATE_TOLERANCE, and its
    // bursts to a bucket at the rate it kept when that is the higher (at a
    // rate a fraction of a per cent below the server's own, the bucket runs
    // dry by the end of the answer however evenly it is paced).
    const double probe_kbit = 1.1 * learned_achieved;
    const double next_kept =
        rate_between_stalls(recording.datagrams, probe_kbit * 1000 / 8).bytes_per_second * 8 / 1000;
    not_judged_when_busy(std::abs(next_kept - probe_kbit) <= probe_kbit * RATE_TOLERANCE, recording.datagrams,
                         "the next answer's rate");
    EXPECT_NEAR(next_kept, probe_kbit, probe_kbit * RATE_TOLERANCE) << "the next answer's rate";
    expect_paced(recording.datagrams, "next_transfer_from_the_host", std::max(probe_kbit, next_kept));
    RecordProperty("learned_kbit", std::to_string(learned_achieved));
}

// The four cases, each on both paths, VARIANTS_AT_ONCE at a time (four in a
// release build, two in a sanitizer build), the two that wait out a second
// first. Each variant has a recording and a server of its own (the paced
// build, or the one that learns its rate), and is named after its case and
// path. More at once on two cores were too many: now and then a server was
// stopped for a burst's time between its clock and its send, which made two
// bursts look back to back. With another suite on the machine's other
// cores, eight at once failed 1 run in 12 in a release build, four at once
// 1 in 12 in a sanitizer build; four passed 24 of 24 in a release build,
// two 12 of 12 in a sanitizer build.
TEST_F(PacingTest, EachCaseOnBothPaths)
{
    struct pacing_case {
        const char* name;
        const char* binary;
        std::function<void(send_path)> run;
    };
    const pacing_case CASES[] = {
        {"FullAnswersKeepToTheRateAlsoAfterAnIdleSecond", PACED_SERVER_BIN,
         [this](send_path p) { full_answers_keep_to_the_rate_also_after_an_idle_second(p); }},
        {"ALearnedRateIsTakenFromTheRetransmitRequestAndKeptForTheHost", AUTO_SERVER_BIN,
         [this](send_path p) { a_learned_rate_is_taken_from_the_retransmit_request_and_kept_for_the_host(p); }},
        {"TwoRequestersAreAnsweredSideBySide", PACED_SERVER_BIN,
         [this](send_path p) { two_requesters_are_answered_side_by_side(p); }},
        {"ANewerRequestReplacesTheAnswerInFlight", PACED_SERVER_BIN,
         [this](send_path p) { a_newer_request_replaces_the_answer_in_flight(p); }},
    };
    std::vector<side_by_side::variant> variants;
    for (const pacing_case& c : CASES)
        for (send_path path : {send_path::offload, send_path::fallback})
            variants.push_back({std::string(c.name) + "/" + path_name(path), [this, &c, path] {
                                    // A bucket judged on a machine too busy runs once more, afresh;
                                    // twice too busy, it is not judged.
                                    for (int attempt = 1;; ++attempt) {
                                        lateness_monitor m;
                                        monitor = &m;
                                        start_monitor(m);
                                        try {
                                            start(c.binary, content, path);
                                            recording.batch_ms = READ_BATCH_MS;
                                            c.run(path);
                                            stop_monitor(m);
                                            return;
                                        } catch (const machine_too_busy& busy) {
                                            stop_monitor(m);
                                            std::printf("%s: not judged, machine too busy (attempt %d): %s\n",
                                                        c.name, attempt, busy.what.c_str());
                                            RecordProperty("not_judged", busy.what);
                                            if (attempt == 2)
                                                return;
                                            again();
                                        } catch (...) {
                                            stop_monitor(m);
                                            throw;
                                        }
                                    }
                                }});
    run_side_by_side(variants, VARIANTS_AT_ONCE);
}

}  // namespace
