// SPDX-License-Identifier: MIT
// The client built to decide at an answer's end (CLIENT_DECISION=answer-end,
// a one-second quiet period as its fallback) against a scripted server that
// decides exactly which chunks arrive, when and in which order: it finishes
// at once, asks once an answer has ended and not while chunks still come,
// and falls back to the quiet period where no answer's end is seen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "expected_output.h"
#include "harness.h"
#include "protocol.h"
#include "scripted_server.h"
#include "side_by_side.h"

namespace {

using expected::ALL_RECEIVED;
using expected::ANSWER_ENDED;
using expected::COMPLETE;
using expected::LISTENING;
using expected::missing_line;
using harness::bytes;

const std::string QUIET1 = expected::quiet(1);
constexpr double QUIET_SECONDS = 1.0;
// How early and how late a quiet-period decision may come, as in the
// quiet-period client's tests.
constexpr double EARLY_SLACK = 0.05;
constexpr double LATE_SLACK = 0.5;
// The client's grace: no request comes sooner after the last chunk.
constexpr double GRACE_SECONDS = 0.010;
using scripted_server::EXIT_DEADLINE;
using scripted_server::REQUEST_WAIT_MS;

std::vector<int> chunk_range(int first, int last)
{
    std::vector<int> out;
    for (int k = first; k <= last; ++k)
        out.push_back(k);
    return out;
}

std::vector<int> all_but(const std::vector<int>& left_out)
{
    std::vector<int> out;
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k)
        if (std::find(left_out.begin(), left_out.end(), k) == left_out.end())
            out.push_back(k);
    return out;
}

// A receipt table (entries 0 to 1024) with every chunk but those received.
bytes table_without(const std::vector<int>& missing)
{
    bytes table(CHUNK_COUNT + 1, ENTRY_RECEIVED);
    table[0] = 0;
    for (int k : missing)
        table[k] = ENTRY_MISSING;
    return table;
}

class AnswerEndTest : public scripted_server::ScriptedServerTest {
protected:
    AnswerEndTest() : ScriptedServerTest(24) {}

    void start_client(const harness::launch_options& options = {})
    {
        ScriptedServerTest::start_client(CLIENT_ANSWER_END_BIN, options);
    }
    // The next request, which must come between early and late seconds
    // after since; returns it.
    bytes request_between(const timespec& since, double early, double late, const std::string& what)
    {
        bytes request = next_request(static_cast<int>((late + 5) * 1000));
        double after = harness::seconds_since(since);
        EXPECT_FALSE(request.empty()) << "no " << what << " within " << late + 5 << " s";
        EXPECT_GE(after, early) << what << " too early";
        EXPECT_LE(after, late) << what << " too late";
        return request;
    }

    // The variants of WaitsForTheQuietPeriodWhereNoAnswerEndIsSeen.
    void chunk_1024_lost_falls_back_to_the_quiet_period();
    void request_that_draws_nothing_is_followed_by_the_quiet_period();
    void unanswered_initial_request_is_followed_by_the_quiet_period();
};

// Every chunk in: the client finishes at once, with no request and no
// quiet period.
TEST_F(AnswerEndTest, FinishesAsSoonAsEveryChunkIsIn)
{
    start_client();
    EXPECT_EQ(harness::regular_file_size(output_path), 0);
    send_chunks(harness::all_chunk_numbers());
    timespec last_chunk = harness::now();
    EXPECT_EQ(harness::wait_exit(client, EXIT_DEADLINE), 0);
    EXPECT_LT(harness::seconds_since(last_chunk), QUIET_SECONDS - EARLY_SLACK) << "it waited for a quiet period";
    expect_success(LISTENING + ALL_RECEIVED + COMPLETE);
    EXPECT_TRUE(harness::nothing_arrives(server_fd, harness::IDLE_CHECK_MS)) << "a request after the last chunk";
}

// An answer with chunks lost that ends with chunk 1024: one request, after
// the grace and well before a quiet period, naming exactly what is missing;
// the answer to it completes the transfer at once.
TEST_F(AnswerEndTest, AsksOnceAnAnswerHasEnded)
{
    const std::vector<int> missing = {1, 300, 1023};
    start_client();
    send_chunks(all_but(missing));
    timespec last_chunk = harness::now();
    bytes request = request_between(last_chunk, GRACE_SECONDS - 0.002, QUIET_SECONDS - EARLY_SLACK, "the request");
    EXPECT_TRUE(request == harness::retransmit_request(table_without(missing)));
    send_chunks({1, 300, 1023, 1024});
    expect_success(LISTENING + ANSWER_ENDED + missing_line(3) + ALL_RECEIVED + COMPLETE);
    EXPECT_TRUE(harness::nothing_arrives(server_fd, harness::IDLE_CHECK_MS)) << "a second request";
}

// Chunks that come after chunk 1024, as from a path that holds some back or
// a server that answers in another order, are the answer still arriving.
// Each pattern sends chunks 1-800 at once, 801-900 in bursts of eight with
// a pause before each, chunk 1024, then 901-999 in groups with a pause
// before each; 1000-1023 stay missing. No request may come while they do:
// - every 3 ms, one at a time, for 300 ms: each chunk restarts the silence
//   (a client that counted it from chunk 1024 would ask within 20 ms);
// - after pauses of 8 ms inside the answer, one pause of 14 ms after chunk
//   1024: longer than the 10 ms grace, shorter than the grace plus twice
//   the answer's largest gap (a client that left the gaps out would ask).
// Then the answer ends and the one request comes. A sender held up for
// longer than the pattern allows would have made a real end: such a run
// does not count, and the pattern runs again, up to three times.
struct arrival_pattern {
    const char* name;
    int pause_before_1024_us;  // before each burst of 801-900
    int pause_after_1024_us;   // before each group of 901-999
    int group_after_1024;
    double held_up_seconds;    // a pause after chunk 1024 this long does not count
};
const arrival_pattern PATTERNS[] = {
    {"ChunksEvery3msAfterChunk1024", 0, 3000, 1, 0.008},
    {"PauseLongerThanTheGraceAfterPacedBursts", 8000, 14000, 99, 0.022},
};

TEST_F(AnswerEndTest, NoRequestWhileChunksStillArriveAfterChunk1024)
{
    constexpr int ATTEMPTS = 3;
    for (const arrival_pattern& p : PATTERNS) {
        SCOPED_TRACE(p.name);
        double held_up = 0;
        bytes early;
        for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
            TearDown();
            start_afresh();
            start_client();
            send_chunks(chunk_range(1, 800));
            for (int first = 801; first <= 900; first += 8) {
                usleep(p.pause_before_1024_us);
                send_chunks(chunk_range(first, std::min(first + 7, 900)));
            }
            send_chunks({LAST_CHUNK});
            held_up = 0;
            timespec previous = harness::now();
            for (int first = 901; first <= 999; first += p.group_after_1024) {
                usleep(p.pause_after_1024_us);
                held_up = std::max(held_up, harness::seconds_since(previous));
                send_chunks(chunk_range(first, std::min(first + p.group_after_1024 - 1, 999)));
                previous = harness::now();
            }
            // A request that came while the chunks still came is queued by now.
            early = next_request(0);
            if (early.empty() || held_up < p.held_up_seconds)
                break;
        }
        timespec last_chunk = harness::now();
        ASSERT_TRUE(early.empty()) << "a request while chunks still came (the sender's longest pause after chunk 1024 "
                                   << held_up * 1000 << " ms)";
        std::vector<int> missing = chunk_range(1000, 1023);
        bytes request = request_between(last_chunk, 0, QUIET_SECONDS - EARLY_SLACK, "the request");
        EXPECT_TRUE(request == harness::retransmit_request(table_without(missing)));
        send_chunks(missing);
        expect_success(LISTENING + ANSWER_ENDED + missing_line(24) + ALL_RECEIVED + COMPLETE);
    }
}

// A failed receive ends the round at once, as in the quiet-period client,
// and says so: no quiet period passed.
TEST_F(AnswerEndTest, FailedReceiveIsNamedAsSuch)
{
    client = harness::start_program(CLIENT_ANSWER_END_BIN, dir, dir, harness::failing("recvfrom"));
    bytes initial = next_request(REQUEST_WAIT_MS);
    ASSERT_EQ(std::string(initial.begin(), initial.end()), "INI");
    timespec after_initial = harness::now();
    send_chunks({1});
    bytes request = next_request(REQUEST_WAIT_MS);
    EXPECT_LT(harness::seconds_since(after_initial), QUIET_SECONDS - EARLY_SLACK);
    EXPECT_TRUE(request == harness::retransmit_request(table_without(harness::all_chunk_numbers())));
    send_chunks(harness::all_chunk_numbers());
    expect_success(LISTENING + expected::RECEIVE_FAILED + missing_line(1024) + ALL_RECEIVED + COMPLETE);
}

// Without chunk 1024 the answer's end is not seen: the request comes one
// quiet period after the last chunk, as from the quiet-period client.
void AnswerEndTest::chunk_1024_lost_falls_back_to_the_quiet_period()
{
    start_client();
    send_chunks(all_but({7, LAST_CHUNK}));
    timespec last_chunk = harness::now();
    bytes request = request_between(last_chunk, QUIET_SECONDS - EARLY_SLACK, QUIET_SECONDS + LATE_SLACK, "the request");
    EXPECT_TRUE(request == harness::retransmit_request(table_without({7, LAST_CHUNK})));
    send_chunks({7, LAST_CHUNK});
    expect_success(LISTENING + QUIET1 + missing_line(2) + ALL_RECEIVED + COMPLETE);
}

// A request at an answer's end that draws nothing (lost, or a server gone)
// is followed by the quiet period, counted from the request: one request per
// answer's end, never a storm.
void AnswerEndTest::request_that_draws_nothing_is_followed_by_the_quiet_period()
{
    start_client();
    send_chunks(all_but({512}));
    bytes first = request_between(harness::now(), GRACE_SECONDS - 0.002, QUIET_SECONDS - EARLY_SLACK, "the first request");
    timespec first_at = harness::now();
    bytes second = request_between(first_at, QUIET_SECONDS - EARLY_SLACK, QUIET_SECONDS + LATE_SLACK, "the second request");
    EXPECT_TRUE(first == second);
    send_chunks({512, LAST_CHUNK});
    expect_success(LISTENING + ANSWER_ENDED + missing_line(1) + QUIET1 + missing_line(1) + ALL_RECEIVED + COMPLETE);
}

// No server: the unanswered "INI" is followed by a request for everything
// each quiet period.
void AnswerEndTest::unanswered_initial_request_is_followed_by_the_quiet_period()
{
    start_client();
    timespec since = harness::now();
    for (int round = 0; round < 2; ++round) {
        bytes request = request_between(since, QUIET_SECONDS - EARLY_SLACK, QUIET_SECONDS + LATE_SLACK, "a request");
        since = harness::now();
        EXPECT_TRUE(request == harness::retransmit_request(table_without(harness::all_chunk_numbers())));
    }
    send_chunks(harness::all_chunk_numbers());
    expect_success(LISTENING + QUIET1 + missing_line(1024) + QUIET1 + missing_line(1024) + ALL_RECEIVED + COMPLETE);
}

// The three cases that wait out quiet periods, side by side.
TEST_F(AnswerEndTest, WaitsForTheQuietPeriodWhereNoAnswerEndIsSeen)
{
    run_side_by_side({{"Chunk1024LostFallsBackToTheQuietPeriod",
                       [this] { chunk_1024_lost_falls_back_to_the_quiet_period(); }},
                      {"RequestThatDrawsNothingIsFollowedByTheQuietPeriod",
                       [this] { request_that_draws_nothing_is_followed_by_the_quiet_period(); }},
                      {"UnansweredInitialRequestIsFollowedByTheQuietPeriod",
                       [this] { unanswered_initial_request_is_followed_by_the_quiet_period(); }}});
}

}  // namespace
