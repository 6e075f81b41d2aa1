// SPDX-License-Identifier: MIT
// What is required of a client built to decide at an answer's end
// (--client-decision answer-end), checked with a scripted server: it
// finishes as soon as every chunk is in; it sends no request while an
// answer's chunks still arrive, and one soon after an answer has ended with
// chunk 1024; where no answer's end is seen it waits for the quiet period,
// as any client does; and it says what happened in its lines.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "expected_output.h"
#include "kit.h"
#include "peer.h"
#include "protocol.h"

namespace conform {

namespace {

constexpr int INITIAL_WAIT_MS = 5000;
// After the kit's pauses of 3 ms inside an answer, which any grace must
// allow for (a network puts datagrams out of order by as much), a pause of
// the kit's own longer than this makes a run that does not count.
constexpr double ANSWER_PAUSE = 0.003;
constexpr double KIT_HELD_UP = 0.008;
constexpr int ATTEMPTS = 3;

struct answer_end_run {
    const settings& s;
    std::string dir;
    scripted_server server;
    harness::program client;
    bytes content;

    answer_end_run(const settings& s_, const std::string& dir_) : s(s_), dir(dir_) {}
    ~answer_end_run() { stop(); }
    void stop()
    {
        harness::stop_program(client);
        if (server.fd >= 0)
            close(server.fd);
        server = scripted_server{};
    }
    std::string output_path() const { return dir + "/received_ugbits.txt"; }
    double period() const { return s.quiet_seconds; }
};

// Starts the client and takes its "INI"; empty on success, else why not.
std::string start(answer_end_run& run, unsigned seed)
{
    run.content = harness::random_bytes(IMAGE_SIZE, seed);
    run.server = open_scripted_server(run.s.server_address);
    run.client = harness::start_program(run.s.client, run.dir, run.dir, UNDER_TEST);
    bytes initial;
    if (!next_request(run.server, INITIAL_WAIT_MS, initial))
        return "expected \"INI\" within 5 s of the start; nothing came";
    if (initial != bytes{'I', 'N', 'I'})
        return "expected \"INI\" first, got " + show(initial);
    if (!harness::wait_for_output(run.client, expected::LISTENING, 2.0))
        return "expected " + show(expected::LISTENING) + " within 2 s of \"INI\", got " + show(harness::read_stdout(run.client));
    return "";
}

bool start_or_fail(answer_end_run& run, unsigned seed, const std::vector<std::string>& names, verdicts& out)
{
    std::string why = start(run, seed);
    for (const auto& name : names)
        if (!why.empty())
            fail(out, name, why);
    return why.empty();
}

std::string with_drops(const answer_end_run& run, const std::string& text)
{
    long drops = client_drops(run.server);
    return drops > 0 ? text + " (the client's socket dropped " + std::to_string(drops) + " datagrams)" : text;
}

std::vector<int> all_but(const std::vector<int>& left_out)
{
    std::vector<int> out;
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k)
        if (std::find(left_out.begin(), left_out.end(), k) == left_out.end())
            out.push_back(k);
    return out;
}

std::vector<int> range_of(int first, int last)
{
    std::vector<int> out;
    for (int k = first; k <= last; ++k)
        out.push_back(k);
    return out;
}

std::vector<bool> received_but(const std::vector<int>& missing)
{
    std::vector<bool> received(CHUNK_COUNT + 1, true);
    received[0] = false;
    for (int k : missing)
        received[k] = false;
    return received;
}

// Waits for the client to exit after since; returns the seconds, or -1 when
// it still ran after deadline seconds. A datagram it sends meanwhile goes
// into request (the first only).
double wait_for_exit(answer_end_run& run, const timespec& since, double deadline, bytes* request)
{
    while (harness::seconds_since(since) < deadline) {
        if (harness::wait_exit(run.client, 0) >= 0)
            return harness::seconds_since(since);
        bytes d;
        if (next_request(run.server, 5, d) && request != nullptr && request->empty())
            *request = d;
    }
    return harness::wait_exit(run.client, 0) >= 0 ? harness::seconds_since(since) : -1;
}

// Sends the given chunks, waits for the client to finish at once, and
// checks its exit, file and lines. Empty when all is as required.
std::string finishes_at_once(answer_end_run& run, const std::vector<int>& last_chunks, const std::string& lines)
{
    send_chunks(run.server, run.content, last_chunks);
    timespec sent = harness::now();
    bytes request;
    double decided = wait_for_exit(run, sent, run.period() + 5, &request);
    if (decided < 0)
        return "with every chunk in, the client still ran " + seconds_text(run.period() + 5) + " later";
    if (!request.empty())
        return "with every chunk in, the client sent " + show(request);
    if (run.client.exit_status != 0)
        return "with every chunk in, the client " + exit_text(run.client);
    if (decided > ANSWER_END_BOUND)
        return "expected the exit as soon as every chunk was in (within " + seconds_text(ANSWER_END_BOUND)
               + "), it came after " + seconds_text(decided);
    std::string got = harness::read_stdout(run.client);
    if (got != lines)
        return "expected standard output " + show(lines, 400) + ", got " + show(got, 400);
    if (!harness::file_exists(run.output_path()))
        return "received_ugbits.txt is missing";
    std::string diff = first_difference(run.content, harness::read_file(run.output_path()));
    return diff.empty() ? "" : "received_ugbits.txt " + diff;
}

// Every chunk in one answer: the file at once, no quiet period.
void complete_at_once(const settings& s, const std::string& dir, verdicts& out)
{
    const std::vector<std::string> names = {"answer_end.complete_at_once"};
    answer_end_run run(s, dir);
    if (!start_or_fail(run, 31, names, out))
        return;
    std::string problem = finishes_at_once(run, harness::all_chunk_numbers(),
                                           expected::LISTENING + expected::ALL_RECEIVED + expected::COMPLETE);
    check(out, names[0], problem.empty() ? "" : with_drops(run, "all 1024 chunks sent: " + problem));
}

// An answer that goes on after chunk 1024 (chunks 1-600, 1024, then
// 601-900 in bursts of eight 3 ms apart, as from a server that answers in
// another order or a path that holds datagrams back): no request before its
// last chunk; then one soon after, naming 901-1023.
void chunks_after_chunk_1024(const settings& s, const std::string& dir, verdicts& out)
{
    const std::vector<std::string> names = {"answer_end.no_request_while_chunks_arrive",
                                            "answer_end.request_at_answer_end"};
    answer_end_run run(s, dir);
    double held_up = 0;
    bytes request;
    timespec last_sent{};
    bool early = false;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        if (attempt > 0) {
            run.stop();
            harness::remove_tree(run.dir);
            if (mkdir(run.dir.c_str(), 0700) != 0) {
                for (const auto& name : names)
                    fail(out, name, "cannot make the scratch directory again for another run");
                return;
            }
        }
        if (!start_or_fail(run, 32, names, out))
            return;
        send_chunks(run.server, run.content, range_of(1, 600));
        send_chunks(run.server, run.content, {LAST_CHUNK});
        held_up = 0;
        timespec previous = harness::now();
        for (int first = 601; first <= 900; first += 8) {
            usleep(static_cast<useconds_t>(ANSWER_PAUSE * 1e6));
            held_up = std::max(held_up, harness::seconds_since(previous));
            send_chunks(run.server, run.content, range_of(first, std::min(first + 7, 900)));
            previous = harness::now();
        }
        last_sent = harness::now();
        request.clear();
        bool came = next_request(run.server, static_cast<int>((run.period() + 3) * 1000), request);
        early = came && seconds_between(last_sent, run.server.arrived) < 0;
        if (!early || held_up < KIT_HELD_UP)
            break;
    }
    const std::vector<int> missing = range_of(901, 1023);
    if (request.empty()) {
        fail(out, names[0], with_drops(run, "no request at all within " + seconds_text(run.period() + 3)
                                                + " of the answer's last chunk"));
        fail(out, names[1], "no request came");
        return;
    }
    if (early) {
        fail(out, names[0], with_drops(run, "a request came while the answer's chunks still came, 3 ms apart after "
                                                "chunk 1024 (the kit's longest pause "
                                                + seconds_text(held_up) + ")"));
        fail(out, names[1], "the request came before the answer's end");
        return;
    }
    pass(out, names[0]);
    double asked_after = seconds_between(last_sent, run.server.arrived);
    std::string problem = check_retransmit_request(request, received_but(missing));
    if (problem.empty() && asked_after > ANSWER_END_BOUND)
        problem = "expected the request within " + seconds_text(ANSWER_END_BOUND) + " of the answer's end, it came after "
                  + seconds_text(asked_after);
    if (problem.empty())
        problem = finishes_at_once(run, missing,
                                   expected::LISTENING + expected::ANSWER_ENDED + expected::missing_line(123)
                                       + expected::ALL_RECEIVED + expected::COMPLETE);
    check(out, names[1], problem.empty() ? "" : with_drops(run, "chunks 901-1023 never sent: " + problem));
}

// The request that draws nothing and the request without chunk 1024 both
// come one quiet period after what they follow; returns a problem, or
// empty, with the request in request.
std::string quiet_request(answer_end_run& run, const timespec& since, const std::string& after,
                          const std::vector<int>& missing, bytes& request)
{
    request.clear();
    if (!next_request(run.server, static_cast<int>((run.period() + 5) * 1000), request))
        return "expected a request one quiet period after " + after + "; none came within " + seconds_text(run.period() + 5);
    std::string problem = check_retransmit_request(request, received_but(missing));
    if (problem.empty())
        problem = timing_problem("the request", after, seconds_between(since, run.server.arrived), run.s.quiet_seconds);
    return problem;
}

// Chunk 1024 lost: the end is not seen, and the quiet period decides.
void chunk_1024_lost(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "answer_end.quiet_period_without_chunk_1024";
    answer_end_run run(s, dir);
    if (!start_or_fail(run, 33, {name}, out))
        return;
    const std::vector<int> missing = {77, LAST_CHUNK};
    send_chunks(run.server, run.content, all_but(missing));
    timespec last_chunk = harness::now();
    bytes request;
    std::string problem = quiet_request(run, last_chunk, "the last chunk", missing, request);
    if (problem.empty())
        problem = finishes_at_once(run, missing,
                                   expected::LISTENING + expected::quiet(s.quiet_seconds) + expected::missing_line(2)
                                       + expected::ALL_RECEIVED + expected::COMPLETE);
    check(out, name, problem.empty() ? "" : with_drops(run, "chunks 77 and 1024 never sent: " + problem));
}

// A request at an answer's end that draws nothing is followed by the quiet
// period, not by another request soon after.
void request_unanswered(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "answer_end.one_request_per_answer_end";
    answer_end_run run(s, dir);
    if (!start_or_fail(run, 34, {name}, out))
        return;
    const std::vector<int> missing = {3, 1000};
    send_chunks(run.server, run.content, all_but(missing));
    timespec last_chunk = harness::now();
    bytes first;
    std::string problem;
    if (!next_request(run.server, static_cast<int>((run.period() + 5) * 1000), first))
        problem = "expected a request soon after the answer's end; none came";
    else if (seconds_between(last_chunk, run.server.arrived) > ANSWER_END_BOUND)
        problem = "expected the first request within " + seconds_text(ANSWER_END_BOUND) + " of the answer's end, it came after "
                  + seconds_text(seconds_between(last_chunk, run.server.arrived));
    bytes second;
    if (problem.empty()) {
        timespec first_at = run.server.arrived;
        problem = quiet_request(run, first_at, "the unanswered request", missing, second);
    }
    if (problem.empty())
        problem = finishes_at_once(run, missing,
                                   expected::LISTENING + expected::ANSWER_ENDED + expected::missing_line(2)
                                       + expected::quiet(s.quiet_seconds) + expected::missing_line(2)
                                       + expected::ALL_RECEIVED + expected::COMPLETE);
    check(out, name, problem.empty() ? "" : with_drops(run, "chunks 3 and 1000 never sent, the request unanswered: " + problem));
}

// No server: a request for everything every quiet period; then served.
void no_answer(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "answer_end.keeps_asking";
    answer_end_run run(s, dir);
    if (!start_or_fail(run, 35, {name}, out))
        return;
    timespec since = run.server.arrived;
    std::string problem;
    std::string lines = expected::LISTENING;
    for (int round = 1; round <= 2 && problem.empty(); ++round) {
        bytes request;
        problem = quiet_request(run, since, round == 1 ? "\"INI\"" : "the request before it", harness::all_chunk_numbers(),
                                request);
        since = run.server.arrived;
        lines += expected::quiet(s.quiet_seconds) + expected::missing_line(CHUNK_COUNT);
    }
    if (problem.empty())
        problem = finishes_at_once(run, harness::all_chunk_numbers(), lines + expected::ALL_RECEIVED + expected::COMPLETE);
    check(out, name, problem.empty() ? "" : with_drops(run, "with the server silent: " + problem));
}

// A chunk 1024 from another source, or a datagram numbered 1024 that is no
// chunk, ends no answer: the request waits for the quiet period.
void foreign_chunk_1024(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "answer_end.foreign_chunk_1024_ends_no_answer";
    answer_end_run run(s, dir);
    if (!start_or_fail(run, 36, {name}, out))
        return;
    const std::vector<int> missing = range_of(1001, 1024);
    send_chunks(run.server, run.content, range_of(1, 1000));
    int other_port = harness::udp_socket(0, s.server_address);
    bytes forged(HEADER_SIZE + CHUNK_SIZE, 'X');
    std::copy_n("1024", HEADER_SIZE, forged.begin());
    harness::send_to(other_port, run.server.client, forged.data(), forged.size());
    close(other_port);
    // From the server's address and port, but longer than any chunk.
    bytes oversized(DATAGRAM_MAX + 1, 'Y');
    std::copy_n("1024", HEADER_SIZE, oversized.begin());
    send_raw(run.server, oversized);
    timespec last_chunk = harness::now();
    bytes request;
    std::string problem = quiet_request(run, last_chunk, "the last valid chunk", missing, request);
    if (problem.empty())
        problem = finishes_at_once(run, missing,
                                   expected::LISTENING + expected::quiet(s.quiet_seconds) + expected::missing_line(24)
                                       + expected::ALL_RECEIVED + expected::COMPLETE);
    check(out, name, problem.empty() ? "" : with_drops(run, "chunks 1-1000, then a chunk 1024 from another port and one "
                                                            "of 1029 bytes: " + problem));
}

}  // namespace

const std::vector<scenario>& answer_end_client_scenarios()
{
    static const std::vector<scenario> table = {
        {false, {"answer_end.complete_at_once"}, complete_at_once},
        {false, {"answer_end.no_request_while_chunks_arrive", "answer_end.request_at_answer_end"}, chunks_after_chunk_1024},
        {false, {"answer_end.quiet_period_without_chunk_1024"}, chunk_1024_lost},
        {false, {"answer_end.one_request_per_answer_end"}, request_unanswered},
        {false, {"answer_end.keeps_asking"}, no_answer},
        {false, {"answer_end.foreign_chunk_1024_ends_no_answer"}, foreign_chunk_1024},
    };
    return table;
}

}  // namespace conform
