// SPDX-License-Identifier: MIT
// What the protocol requires of a client, and what a client decides where it
// leaves the choice open, checked with a scripted server that decides which
// chunks arrive, how often and in which order.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "kit.h"
#include "expected_output.h"
#include "peer.h"
#include "protocol.h"

namespace conform {

namespace {

// The client sends "INI" as it starts.
constexpr int INITIAL_WAIT_MS = 5000;
constexpr double INTERFERENCE_EVERY = 0.25;

struct client_run {
    const settings& s;
    std::string dir;
    scripted_server server;
    harness::program client;
    bytes content;

    client_run(const settings& s_, const std::string& dir_) : s(s_), dir(dir_) {}
    ~client_run()
    {
        harness::stop_program(client);
        if (server.fd >= 0)
            close(server.fd);
    }
    std::string output_path() const { return dir + "/received_ugbits.txt"; }
    double period() const { return s.quiet_seconds; }
};

// What the client's socket dropped, for a failure that lost datagrams could
// explain.
std::string with_drops(const client_run& run, const std::string& text)
{
    long drops = client_drops(run.server);
    return drops > 0 ? text + " (the client's socket dropped " + std::to_string(drops) + " datagrams)" : text;
}

// The client runs under a umask of 022, as a login shell's, so that the
// mode of the file it creates is known: 0644, as for any file created
// for reading and writing (open(2) with 0666, or fopen).
constexpr mode_t CLIENT_UMASK = 022;
constexpr mode_t EXPECTED_FILE_MODE = 0644;

// what + problem with the drops, or empty when there is no problem.
std::string with_drops(const client_run& run, const std::string& what, const std::string& problem)
{
    return problem.empty() ? "" : with_drops(run, what + problem);
}

// Starts the client under CLIENT_UMASK.
void start_client(client_run& run, const harness::launch_options& options = UNDER_TEST)
{
    mode_t before = umask(CLIENT_UMASK);
    run.client = harness::start_program(run.s.client, run.dir, run.dir, options);
    umask(before);
}

// Why nothing came at the address the kit serves: a client built for
// another server address sends there. The client is started once more with
// a route for every address, and where its first datagram goes is said.
std::string nothing_came_hint(client_run& run)
{
    const std::string served = run.s.server_address + ":" + std::to_string(SERVER_PORT);
    std::string seen;
    harness::stop_program(run.client);
    try {
        int tap = open_send_tap();
        start_client(run);
        sockaddr_in to{};
        if (next_sent_to(tap, INITIAL_WAIT_MS / 2, to))
            seen = address_text(to);
        harness::stop_program(run.client);
        close_send_tap(tap);
    } catch (const std::exception&) {
        // The general hint below is all the kit can give.
    }
    if (!seen.empty() && seen != served)
        return " (started again with a route to every address, the client sent to " + seen
               + ": give the address it was built for with --server-address " + seen.substr(0, seen.find(':')) + ")";
    return " (the kit serves " + served
           + ": a client built for another server address is checked with --server-address and that address)";
}

// Starts the client and takes its first datagram. Empty on success (with
// initial holding it), otherwise what went wrong.
std::string start(client_run& run, unsigned seed, bytes& initial)
{
    run.content = harness::random_bytes(IMAGE_SIZE, seed);
    run.server = open_scripted_server(run.s.server_address);
    start_client(run);
    if (next_request(run.server, INITIAL_WAIT_MS, initial))
        return "";
    std::string where = run.s.server_address + ":" + std::to_string(SERVER_PORT);
    if (harness::wait_exit(run.client, 0) >= 0) {
        std::string ended = exit_text(run.client);
        return "expected \"INI\" at " + where + "; nothing came and the client " + ended + nothing_came_hint(run);
    }
    return "expected \"INI\" at " + where + " within 5 s of the start; nothing came" + nothing_came_hint(run);
}

bool start_or_fail(client_run& run, unsigned seed, const std::vector<std::string>& names, verdicts& out)
{
    bytes initial;
    std::string why = start(run, seed, initial);
    if (why.empty())
        return true;
    for (const auto& name : names)
        fail(out, name, why);
    return false;
}

// Waits for the client to exit; datagrams it sends meanwhile are kept in
// requests. Returns the seconds from since to the exit, or -1 when it was
// still running after deadline seconds.
double wait_for_exit(client_run& run, const timespec& since, double deadline, std::vector<bytes>* requests = nullptr)
{
    while (harness::seconds_since(since) < deadline) {
        if (harness::wait_exit(run.client, 0) >= 0)
            return harness::seconds_since(since);
        bytes d;
        if (next_request(run.server, 10, d) && requests)
            requests->push_back(d);
    }
    return harness::wait_exit(run.client, 0) >= 0 ? harness::seconds_since(since) : -1;
}

std::vector<int> range_of(int first, int last)
{
    std::vector<int> out;
    for (int k = first; k <= last; ++k)
        out.push_back(k);
    return out;
}

std::vector<int> every_chunk_but(const std::vector<int>& left_out, bool descending)
{
    std::vector<int> out;
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k)
        if (std::find(left_out.begin(), left_out.end(), k) == left_out.end())
            out.push_back(k);
    if (descending)
        std::reverse(out.begin(), out.end());
    return out;
}

// What received_ugbits.txt holds compared with content: empty when equal.
std::string file_problem(const client_run& run, const bytes& content)
{
    if (!harness::file_exists(run.output_path()))
        return "received_ugbits.txt is missing";
    std::string diff = first_difference(content, harness::read_file(run.output_path()));
    return diff.empty() ? "" : "received_ugbits.txt " + diff;
}

// The mode of received_ugbits.txt, created under CLIENT_UMASK: empty when
// it is EXPECTED_FILE_MODE.
std::string mode_problem(const client_run& run)
{
    struct stat st{};
    if (stat(run.output_path().c_str(), &st) != 0)
        return "received_ugbits.txt is missing";
    mode_t mode = st.st_mode & 07777;
    if (mode == EXPECTED_FILE_MODE)
        return "";
    char text[128];
    std::snprintf(text, sizeof(text), "under a umask of %03o, expected received_ugbits.txt with mode %04o (as any "
                  "file created for reading and writing), got %04o", static_cast<unsigned>(CLIENT_UMASK),
                  static_cast<unsigned>(EXPECTED_FILE_MODE), static_cast<unsigned>(mode));
    return text;
}

// ---- required behaviour ----

void clean_transfer(const settings& s, const std::string& dir, verdicts& out)
{
    const std::vector<std::string> names = {"client.initial_request", "client.exact_lines",
                                            "client.completion_after_one_quiet_period", "client.file_written_whole",
                                            "client.output_file_from_the_start", "client.output_file_mode"};
    client_run run(s, dir);
    bytes initial;
    std::string why = start(run, 11, initial);
    if (!why.empty()) {
        for (const auto& name : names)
            fail(out, name, why);
        return;
    }
    check(out, names[0], initial == bytes{'I', 'N', 'I'} ? "" : "expected \"INI\" (3 bytes), got " + show(initial));
    // The output file is made before the client says it listens, so that a
    // client that cannot write there fails at once, not after the transfer.
    bool said_listening = harness::wait_for_output(run.client, expected::LISTENING, 2.0);
    if (!said_listening)
        fail(out, names[4], "expected the line " + show(expected::LISTENING) + " within 2 s of \"INI\", got "
                                + show(harness::read_stdout(run.client)));
    else if (!harness::file_exists(run.output_path()))
        fail(out, names[4], "received_ugbits.txt does not exist once the client says it is listening");
    begin_timing(run.server);
    send_chunks(run.server, run.content, harness::all_chunk_numbers());
    timespec last_chunk = harness::now();
    std::vector<bytes> requests;
    double decided = wait_for_exit(run, last_chunk, run.period() + 10, &requests);

    std::string lines = expected::LISTENING + expected::quiet(s.quiet_seconds) + expected::COMPLETE;
    std::string got = harness::read_stdout(run.client);
    check(out, names[1], got == lines ? "" : with_drops(run, "expected " + show(lines, 200) + ", got " + show(got, 200)));

    std::string problem;
    if (decided < 0)
        problem = "expected the client to exit " + seconds_text(run.period()) + " after the last chunk; it still ran after "
                  + seconds_text(run.period() + 10);
    else if (!requests.empty())
        problem = "expected nothing more after all 1024 chunks came, the client sent " + show(requests.front());
    else if (run.client.exit_status != 0)
        problem = "expected exit status 0 after all 1024 chunks, the client " + exit_text(run.client);
    if (!problem.empty())
        check(out, names[2], with_drops(run, problem));
    else
        timed_check(out, names[2], timing_problem("the exit", "the last chunk", decided, s.quiet_seconds), run.server.late);

    if (decided < 0)
        fail(out, names[3], "the client did not finish");
    else
        check(out, names[3], file_problem(run, run.content));
    if (said_listening && harness::file_exists(run.output_path()))
        pass(out, names[4]);
    check(out, names[5], mode_problem(run));
}

void loss_round(const settings& s, const std::string& dir, verdicts& out)
{
    const std::vector<std::string> names = {"client.receipt_table", "client.repeats_and_reordering"};
    client_run run(s, dir);
    if (!start_or_fail(run, 12, names, out))
        return;
    const std::vector<int> missing = {1, 2, 17, 300, 512, 1023, 1024};
    // Descending, so out of order; then three repeats with other payloads:
    // the later copy is the one the file must hold.
    begin_timing(run.server);
    send_chunks(run.server, run.content, every_chunk_but(missing, true));
    bytes expected_file = run.content;
    for (int k : {5, 600, 1000}) {
        bytes other(run.content.begin() + chunk_offset(k), run.content.begin() + chunk_offset(k) + CHUNK_SIZE);
        for (auto& b : other)
            b = static_cast<unsigned char>(b ^ 0x5A);
        send_raw(run.server, wire_datagram({k, other}));
        std::copy(other.begin(), other.end(), expected_file.begin() + chunk_offset(k));
    }
    timespec last_chunk = harness::now();
    bytes request;
    if (!next_request(run.server, static_cast<int>((run.period() + 5) * 1000), request)) {
        std::string why = harness::wait_exit(run.client, 0) >= 0
                              ? "with chunks " + describe_numbers(missing) + " never sent, the client " + exit_text(run.client)
                              : "expected a retransmit request one quiet period after the last chunk; none came within "
                                    + seconds_text(run.period() + 5);
        for (const auto& name : names)
            fail(out, name, with_drops(run, why));
        return;
    }
    double asked_after = seconds_between(last_chunk, run.server.arrived);
    std::vector<bool> received(CHUNK_COUNT + 1, true);
    received[0] = false;
    for (int k : missing)
        received[k] = false;
    std::string problem = check_retransmit_request(request, received);
    const std::string what = "with chunks " + describe_numbers(missing) + " not sent: ";
    if (!problem.empty())
        fail(out, names[0], with_drops(run, what + problem));
    else
        timed_check(out, names[0], with_drops(run, what, timing_problem("the retransmit request", "the last chunk",
                                                                        asked_after, s.quiet_seconds)),
                    run.server.late);

    begin_timing(run.server);
    send_chunks(run.server, run.content, missing);
    timespec resent = harness::now();
    double decided = wait_for_exit(run, resent, run.period() + 10);
    std::string lines = expected::LISTENING + expected::quiet(s.quiet_seconds) + expected::missing_line(7)
                        + expected::quiet(s.quiet_seconds) + expected::COMPLETE;
    std::string got = harness::read_stdout(run.client);
    problem.clear();
    if (decided < 0)
        problem = "after the missing chunks came, the client still ran " + seconds_text(run.period() + 10) + " later";
    else if (run.client.exit_status != 0)
        problem = "after the missing chunks came, the client " + exit_text(run.client);
    else if (got != lines)
        problem = "expected standard output " + show(lines, 300) + ", got " + show(got, 300);
    if (problem.empty())
        problem = file_problem(run, expected_file);
    const std::string repeated = "chunks out of order, three sent twice: ";
    if (!problem.empty())
        fail(out, names[1], with_drops(run, repeated + problem));
    else
        timed_check(out, names[1], with_drops(run, repeated, timing_problem("the exit", "the missing chunks", decided,
                                                                        s.quiet_seconds)),
                    run.server.late);
}

// A client whose "INI" goes unanswered asks for everything once every quiet
// period for as long as the server stays silent, and finishes once it
// answers. A client that gives up after a few requests leaves its user
// without the file when the server was only restarting.
constexpr int UNANSWERED_PERIODS = 5;

void no_answer(const settings& s, const std::string& dir, verdicts& out)
{
    const std::vector<std::string> names = {"client.asks_again_for_everything", "client.keeps_asking"};
    client_run run(s, dir);
    if (!start_or_fail(run, 13, names, out))
        return;
    begin_timing(run.server);
    timespec last_sent = run.server.arrived;
    std::string lines = expected::LISTENING;
    std::string problem;
    // The first request timed wrong, judged once the rest is known.
    std::string timing;
    for (int round = 1; round <= UNANSWERED_PERIODS && problem.empty(); ++round) {
        std::string when = round == 1 ? "\"INI\"" : "the request before it";
        bytes request;
        if (!next_request(run.server, static_cast<int>((run.period() + 5) * 1000), request)) {
            problem = "expected a retransmit request one quiet period after " + when + "; none came within "
                      + seconds_text(run.period() + 5);
            if (harness::wait_exit(run.client, 0) >= 0)
                problem += ", and the client " + exit_text(run.client);
            break;
        }
        double asked_after = seconds_between(last_sent, run.server.arrived);
        last_sent = run.server.arrived;
        problem = check_retransmit_request(request, std::vector<bool>(CHUNK_COUNT + 1, false));
        lines += expected::quiet(s.quiet_seconds) + expected::missing_line(CHUNK_COUNT);
        harness::wait_for_output(run.client, lines, 1.0);
        std::string got = harness::read_stdout(run.client);
        if (problem.empty() && got != lines)
            problem = "expected standard output " + show(lines, 200) + ", got " + show(got, 200);
        std::string late = timing_problem("the request", when, asked_after, s.quiet_seconds);
        if (timing.empty() && !late.empty())
            timing = (round > 1 ? "request " + std::to_string(round) + ": " : "") + late;
        if (!problem.empty() && round > 1)
            problem = "request " + std::to_string(round) + ": " + problem;
        if (round == 1) {
            if (!problem.empty()) {
                fail(out, names[0], "with \"INI\" unanswered: " + problem);
                fail(out, names[1], "the first request was wrong already");
                return;
            }
            timed_check(out, names[0], timing.empty() ? "" : "with \"INI\" unanswered: " + timing, run.server.late);
        }
    }
    const std::string silent = "with the server silent for " + std::to_string(UNANSWERED_PERIODS) + " quiet periods: ";
    if (!problem.empty()) {
        fail(out, names[1], silent + problem);
        return;
    }
    send_chunks(run.server, run.content, harness::all_chunk_numbers());
    timespec served = harness::now();
    double decided = wait_for_exit(run, served, run.period() + 10);
    lines += expected::quiet(s.quiet_seconds) + expected::COMPLETE;
    if (decided < 0)
        problem = "after every chunk came, the client still ran " + seconds_text(run.period() + 10) + " later";
    else if (run.client.exit_status != 0)
        problem = "after every chunk came, the client " + exit_text(run.client);
    else if (harness::read_stdout(run.client) != lines)
        problem = "expected standard output " + show(lines, 400) + ", got " + show(harness::read_stdout(run.client), 400);
    if (problem.empty())
        problem = file_problem(run, run.content);
    const std::string served_text = "served after " + std::to_string(UNANSWERED_PERIODS) + " unanswered quiet periods: ";
    if (!problem.empty())
        fail(out, names[1], with_drops(run, served_text + problem));
    else if (!timing.empty())
        timed_check(out, names[1], silent + timing, run.server.late);
    else
        timed_check(out, names[1], with_drops(run, served_text, timing_problem("the exit", "every chunk", decided,
                                                                               s.quiet_seconds)),
                    run.server.late);
}

// A file shorter than 1 MiB: full chunks, one short chunk where the file
// ends, then chunks of the header alone. The client finishes, writes
// exactly 1048576 bytes, and the served part is in place. What fills the
// rest is the client's choice (reported as a note by the open scenario).
constexpr std::size_t SHORT_FILE_SIZE = 5000;

// Runs the short-file transfer; the file written goes into written. Empty
// when the client finished as required.
std::string short_file_transfer(client_run& run, bytes& written, std::string& timing)
{
    bytes served(run.content.begin(), run.content.begin() + SHORT_FILE_SIZE);
    run.content = served;
    begin_timing(run.server);
    send_chunks(run.server, served, harness::all_chunk_numbers());
    timespec last_chunk = harness::now();
    std::vector<bytes> requests;
    double decided = wait_for_exit(run, last_chunk, run.period() + 10, &requests);
    std::string what = "served a file of " + std::to_string(SHORT_FILE_SIZE)
                       + " bytes (chunk 5 of 904 bytes, chunks 6-1024 of the header alone): ";
    if (decided < 0)
        return what + "the client still ran " + seconds_text(run.period() + 10) + " after the last chunk"
               + (requests.empty() ? "" : ", asking again with " + show(requests.front()));
    if (!requests.empty())
        return what + "the client asked again with " + show(requests.front());
    if (run.client.exit_status != 0)
        return what + "the client " + exit_text(run.client);
    timing = timing_problem("the exit", "the last chunk", decided, run.s.quiet_seconds);
    if (!timing.empty())
        timing = what + timing;
    if (!harness::file_exists(run.output_path()))
        return what + "received_ugbits.txt is missing";
    written = harness::read_file(run.output_path());
    if (written.size() != IMAGE_SIZE)
        return what + "received_ugbits.txt holds " + std::to_string(written.size()) + " bytes, not 1048576";
    std::string diff = first_difference(served, bytes(written.begin(), written.begin() + SHORT_FILE_SIZE));
    return diff.empty() ? "" : what + "its first " + std::to_string(SHORT_FILE_SIZE) + " bytes " + diff;
}

void short_file(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "client.short_file";
    client_run run(s, dir);
    if (!start_or_fail(run, 17, {name}, out))
        return;
    bytes written;
    std::string timing;
    std::string problem = short_file_transfer(run, written, timing);
    if (!problem.empty())
        fail(out, name, with_drops(run, problem));
    else
        timed_check(out, name, timing, run.server.late);
}

// Over time: an answer whose chunks are spread over more than one quiet
// period (a third more), in bursts a third of a period apart. A client times its quiet
// period from the last datagram: it asks for nothing while they come and
// decides one period after the last. One that times it from the first
// chunk, or from its request, asks (or stops) while they still come.
constexpr int SPREAD_BURSTS = 5;

void spread_answer(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "client.quiet_period_from_last_chunk";
    client_run run(s, dir);
    if (!start_or_fail(run, 22, {name}, out))
        return;
    const double gap = run.period() / 3;
    const int per_burst = (CHUNK_COUNT + SPREAD_BURSTS - 1) / SPREAD_BURSTS;
    begin_timing(run.server);
    timespec first = harness::now();
    timespec last_chunk = first;
    double widest_gap = 0;
    std::vector<bytes> requests;
    for (int burst = 0; burst < SPREAD_BURSTS && requests.empty(); ++burst) {
        if (burst > 0) {
            // Waits out the gap, taking whatever the client sends meanwhile.
            while (requests.empty() && harness::seconds_since(last_chunk) < gap) {
                bytes d;
                int left_ms = static_cast<int>((gap - harness::seconds_since(last_chunk)) * 1000) + 1;
                if (next_request(run.server, left_ms, d))
                    requests.push_back(d);
            }
            if (!requests.empty() || harness::wait_exit(run.client, 0) >= 0)
                break;
            widest_gap = std::max(widest_gap, harness::seconds_since(last_chunk));
        }
        send_chunks(run.server, run.content, range_of(burst * per_burst + 1, std::min(CHUNK_COUNT, (burst + 1) * per_burst)));
        last_chunk = harness::now();
    }
    const std::string what = "chunks in " + std::to_string(SPREAD_BURSTS) + " bursts " + seconds_text(gap)
                             + " apart (" + seconds_text(gap * (SPREAD_BURSTS - 1)) + " from first to last): ";
    // How late the kit itself was: its waits, and its gaps beyond the third
    // of a period it meant (a kit held up for a whole period would have
    // made the client decide rightly).
    const double kit_late = std::max(run.server.late, widest_gap - gap);
    if (!requests.empty()) {
        timed_check(out, name, with_drops(run, what, "the client sent " + show(requests.front()) + " "
                                                         + seconds_text(seconds_between(first, run.server.arrived))
                                                         + " after the first chunk, while chunks still came (is its "
                                                           "quiet period timed from the last datagram?)"),
                    kit_late);
        return;
    }
    if (harness::wait_exit(run.client, 0) >= 0) {
        fail(out, name, with_drops(run, what + "the client stopped while chunks still came: it " + exit_text(run.client)));
        return;
    }
    double decided = wait_for_exit(run, last_chunk, run.period() + 10, &requests);
    std::string lines = expected::LISTENING + expected::quiet(s.quiet_seconds) + expected::COMPLETE;
    std::string problem;
    if (decided < 0)
        problem = "the client still ran " + seconds_text(run.period() + 10) + " after the last chunk";
    else if (!requests.empty())
        problem = "with every chunk received, the client sent " + show(requests.front());
    else if (run.client.exit_status != 0)
        problem = "the client " + exit_text(run.client);
    else if (harness::read_stdout(run.client) != lines)
        problem = "expected standard output " + show(lines, 200) + ", got " + show(harness::read_stdout(run.client), 200);
    else
        problem = file_problem(run, run.content);
    if (!problem.empty())
        fail(out, name, with_drops(run, what + problem));
    else
        timed_check(out, name, with_drops(run, what, timing_problem("the exit", "the last chunk", decided, s.quiet_seconds)),
                    kit_late);
}

// Nothing listens on the server's port, so the system answers each request
// "port unreachable" (a server restarting, or not started yet). The client
// keeps asking, once a quiet period, with one quiet-period line each time;
// one that takes the error for the end of a period asks again at once.
constexpr int UNREACHABLE_PERIODS = 2;

void port_unreachable(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "client.port_unreachable";
    client_run run(s, dir);
    request_tap tap = open_request_tap(s.server_address);
    auto tap_closed = std::unique_ptr<int, void (*)(int*)>(&tap.fd, [](int* fd) { close(*fd); });
    start_client(run);
    bytes initial;
    timespec last{};
    if (!next_tapped(tap, INITIAL_WAIT_MS, initial, last)) {
        fail(out, name, "expected \"INI\" at " + s.server_address + ":" + std::to_string(SERVER_PORT)
                            + " within 5 s of the start; nothing came" + nothing_came_hint(run));
        return;
    }
    const timespec began = last;
    tap.late = 0;
    std::string lines = expected::LISTENING;
    std::string problem;
    std::string timing;
    int requests = 0;
    // Every datagram until a quarter period after the last request is due.
    const double window = (UNREACHABLE_PERIODS + 0.25) * run.period();
    bytes d;
    timespec at{};
    while (problem.empty()) {
        double left = window - seconds_between(began, harness::now());
        if (left <= 0 || !next_tapped(tap, static_cast<int>(left * 1000) + 1, d, at))
            break;
        ++requests;
        if (requests > UNREACHABLE_PERIODS) {
            // Count the rest for the report, for at most a second more.
            timespec counting = harness::now();
            while (harness::seconds_since(counting) < 1.0 && next_tapped(tap, 10, d, at))
                ++requests;
            problem = std::to_string(requests) + " requests within " + seconds_text(seconds_between(began, at))
                      + " of \"INI\", where one a quiet period is due (does it take \"port unreachable\" for the "
                        "end of a quiet period?)";
            break;
        }
        problem = check_retransmit_request(d, std::vector<bool>(CHUNK_COUNT + 1, false));
        std::string when = requests == 1 ? "\"INI\"" : "the request before it";
        std::string late = timing_problem("request " + std::to_string(requests), when, seconds_between(last, at),
                                          s.quiet_seconds);
        if (timing.empty() && !late.empty())
            timing = late;
        last = at;
        lines += expected::quiet(s.quiet_seconds) + expected::missing_line(CHUNK_COUNT);
    }
    if (problem.empty() && harness::wait_exit(run.client, 0) >= 0)
        problem = "the client " + exit_text(run.client) + " after " + std::to_string(requests) + " requests";
    if (problem.empty() && requests < UNREACHABLE_PERIODS)
        problem = "expected " + std::to_string(UNREACHABLE_PERIODS) + " requests, one each quiet period, within "
                  + seconds_text(window) + " of \"INI\"; " + std::to_string(requests) + " came";
    if (problem.empty()) {
        harness::wait_for_output(run.client, lines, 1.0);
        if (harness::read_stdout(run.client) != lines)
            problem = "expected standard output " + show(lines, 300) + ", got " + show(harness::read_stdout(run.client), 300);
    }
    const std::string what = "with nothing listening on port 60019 (\"port unreachable\"): ";
    if (!problem.empty())
        fail(out, name, what + problem);
    else
        timed_check(out, name, timing.empty() ? "" : what + timing, tap.late);
}

// ---- open points ----

// Sends every chunk, then interference datagrams every quarter second from
// the given sockets until the client exits or two quiet periods and a
// second have passed; then waits for the client's decision. Returns a
// failure, or empty with what was seen in decided_text.
std::string interfere(client_run& run, const std::vector<bytes>& interference, const std::vector<int>& from,
                      std::string& decided_text)
{
    send_chunks(run.server, run.content, harness::all_chunk_numbers());
    timespec last_chunk = harness::now();
    double window = 2 * run.period() + 1;
    double decided = -1;
    timespec last_sent = last_chunk;
    std::vector<bytes> requests;
    // Every kind of datagram from every source each quarter second, so that
    // each of them comes while the client is still waiting and can matter.
    while (harness::seconds_since(last_chunk) < window) {
        for (const bytes& d : interference)
            for (int fd : from) {
                if (fd == run.server.fd)
                    send_raw(run.server, d);
                else
                    harness::send_to(fd, run.server.client, d.data(), d.size());
            }
        last_sent = harness::now();
        decided = wait_for_exit(run, last_chunk, harness::seconds_since(last_chunk) + INTERFERENCE_EVERY, &requests);
        if (decided >= 0)
            break;
    }
    double after_stop = -1;
    if (decided < 0)
        after_stop = wait_for_exit(run, last_sent, run.period() + 3, &requests);
    if (!requests.empty())
        return "with every chunk received, the client sent " + show(requests.front());
    if (decided < 0 && after_stop < 0)
        return "the client still ran " + seconds_text(run.period() + 3) + " after the datagrams stopped";
    if (run.client.exit_status != 0)
        return "the client " + exit_text(run.client);
    std::string file = file_problem(run, run.content);
    if (!file.empty())
        return "they changed what the client wrote: " + file;
    std::string lines = expected::LISTENING + expected::quiet(run.s.quiet_seconds) + expected::COMPLETE;
    std::string got = harness::read_stdout(run.client);
    if (got != lines)
        return "expected standard output " + show(lines, 200) + ", got " + show(got, 200);
    // Whether or not they restart it, none may cut the period short.
    if (decided >= 0 && decided < run.period() - EARLY_TOLERANCE)
        return "the client decided " + seconds_text(decided) + " after the last valid chunk, before its quiet period of "
               + seconds_text(run.period()) + " was over";
    if (decided >= 0)
        decided_text = "they do not restart the quiet period (decided " + seconds_text(decided)
                       + " after the last valid chunk while they kept coming)";
    else
        decided_text = "they restart the quiet period (decided " + seconds_text(after_stop)
                       + " after the last of them, " + seconds_text(harness::seconds_since(last_chunk))
                       + " after the last valid chunk)";
    return "";
}

bytes with_header(const char* header, std::size_t payload, unsigned char fill)
{
    bytes d(header, header + HEADER_SIZE);
    d.resize(HEADER_SIZE + payload, fill);
    return d;
}

void invalid_chunk_numbers(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "open.invalid_chunk_numbers";
    client_run run(s, dir);
    if (!start_or_fail(run, 14, {name}, out))
        return;
    const std::vector<bytes> invalid = {
        {'0', '0', '1'}, {}, with_header("0000", 10, 'Z'), with_header("9999", 10, 'Z'),
        with_header("1025", 10, 'Z'), with_header("-001", 10, 'Z'), with_header("abcd", 10, 'Z'),
    };
    std::string decided;
    std::string problem = interfere(run, invalid, {run.server.fd}, decided);
    if (!problem.empty())
        fail(out, name, with_drops(run, "datagrams from the server numbered 0000, 9999, 1025, -001, abcd, or shorter than 4 bytes: " + problem));
    else
        note(out, name, "datagrams from the server numbered 0000, 9999, 1025, -001, abcd or shorter than 4 bytes are dropped; "
                            + decided);
}

void foreign_datagrams(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "open.foreign_datagrams";
    client_run run(s, dir);
    if (!start_or_fail(run, 15, {name}, out))
        return;
    // Well-formed chunks with other payloads, from the server's address on
    // another port and from another address on the server's port.
    std::string other_address = s.server_address == "127.0.0.2" ? "127.0.0.3" : "127.0.0.2";
    int other_port = harness::udp_socket(0, s.server_address);
    int other_host = harness::udp_socket(SERVER_PORT, other_address);
    const std::vector<bytes> bogus = {with_header("0001", CHUNK_SIZE, 'X'), with_header("0512", CHUNK_SIZE, 'X'),
                                      with_header("1024", CHUNK_SIZE, 'X')};
    std::string decided;
    std::string problem = interfere(run, bogus, {other_port, other_host}, decided);
    close(other_port);
    close(other_host);
    if (!problem.empty())
        fail(out, name, with_drops(run, "chunks from another port of the server's address and from " + other_address + ":60019: " + problem));
    else
        note(out, name, "chunks from other sources are dropped; " + decided);
}

void oversized_chunk(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "open.oversized_chunk";
    client_run run(s, dir);
    if (!start_or_fail(run, 16, {name}, out))
        return;
    send_chunks(run.server, run.content, harness::all_chunk_numbers());
    // From the server: chunk 1 with 1096 payload bytes (1100 in all), and
    // chunk 2 with 1025 (one byte too many).
    send_raw(run.server, with_header("0001", CHUNK_SIZE + 72, 'Z'));
    send_raw(run.server, with_header("0002", CHUNK_SIZE + 1, 'Y'));
    double decided = wait_for_exit(run, harness::now(), run.period() + 10);
    if (decided < 0) {
        fail(out, name, "after two oversized chunk datagrams the client still ran " + seconds_text(run.period() + 10) + " later");
        return;
    }
    if (run.client.exit_status != 0) {
        fail(out, name, "after two oversized chunk datagrams the client " + exit_text(run.client));
        return;
    }
    if (!harness::file_exists(run.output_path())) {
        fail(out, name, "received_ugbits.txt is missing");
        return;
    }
    bytes got = harness::read_file(run.output_path());
    bytes cut = run.content;
    std::fill(cut.begin(), cut.begin() + 2 * CHUNK_SIZE, 'Z');
    std::fill(cut.begin() + CHUNK_SIZE, cut.begin() + 2 * CHUNK_SIZE, 'Y');
    if (got == run.content)
        note(out, name, "chunk datagrams longer than 1028 bytes (1100 and 1029) are dropped");
    else if (got == cut)
        note(out, name, "chunk datagrams longer than 1028 bytes (1100 and 1029) are cut to their first 1028 bytes and kept");
    else
        note(out, name, "chunk datagrams of 1100 and 1029 bytes changed the file: " + first_difference(run.content, got));
}

// What the output file holds while chunks are still missing: after half of
// them and a quiet period, when the client has asked for the rest.
void output_file_while_running(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "open.output_file_while_running";
    client_run run(s, dir);
    if (!start_or_fail(run, 19, {name}, out))
        return;
    send_chunks(run.server, run.content, range_of(1, CHUNK_COUNT / 2));
    bytes request;
    if (!next_request(run.server, static_cast<int>((run.period() + 5) * 1000), request)) {
        fail(out, name, with_drops(run, "with chunks 513-1024 never sent, expected a retransmit request; none came within "
                                            + seconds_text(run.period() + 5)));
        return;
    }
    long size = harness::regular_file_size(run.output_path());
    send_chunks(run.server, run.content, range_of(CHUNK_COUNT / 2 + 1, CHUNK_COUNT));
    double decided = wait_for_exit(run, harness::now(), run.period() + 10);
    std::string problem = decided < 0                    ? "the client still ran after the missing chunks came"
                          : run.client.exit_status != 0 ? "the client " + exit_text(run.client)
                                                        : file_problem(run, run.content);
    if (!problem.empty())
        fail(out, name, with_drops(run, "after chunks 1-512, a quiet period and then chunks 513-1024: " + problem));
    else if (size < 0)
        note(out, name, "received_ugbits.txt is missing while chunks are missing (after chunks 1-512 and a quiet period)");
    else
        note(out, name, "while chunks are missing (after chunks 1-512 and a quiet period), received_ugbits.txt holds "
                            + std::to_string(size) + " bytes" + (size == 0 ? ": it is written when the transfer completes" : ""));
}

void short_file_rest(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "open.short_file_rest";
    client_run run(s, dir);
    if (!start_or_fail(run, 18, {name}, out))
        return;
    bytes written;
    std::string timing;
    std::string problem = short_file_transfer(run, written, timing);
    if (problem.empty() && run.server.late <= BUSY_LATENESS)
        problem = timing;
    if (!problem.empty()) {
        fail(out, name, with_drops(run, problem));
        return;
    }
    bool zeros = std::all_of(written.begin() + SHORT_FILE_SIZE, written.end(), [](unsigned char b) { return b == 0; });
    note(out, name, zeros ? "past the served bytes of a short file, received_ugbits.txt holds zero bytes"
                          : "past the served bytes of a short file, received_ugbits.txt holds bytes other than zero "
                            "(the first at byte " + std::to_string(SHORT_FILE_SIZE + static_cast<std::size_t>(
                                std::find_if(written.begin() + SHORT_FILE_SIZE, written.end(),
                                             [](unsigned char b) { return b != 0; }) - written.begin() - SHORT_FILE_SIZE)) + ")");
}

// Standard output to a file: whether the lines get there as they are
// printed (a note, as for the server).
void output_not_a_terminal(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "open.client_output_not_a_terminal";
    client_run run(s, dir);
    run.content = harness::random_bytes(IMAGE_SIZE, 20);
    run.server = open_scripted_server(s.server_address);
    run.client = harness::start_program(s.client, dir, dir);
    bytes initial;
    if (!next_request(run.server, INITIAL_WAIT_MS, initial)) {
        fail(out, name, "with its output in a file, the client sent nothing within 5 s"
                            + (harness::wait_exit(run.client, 0) >= 0 ? "; it " + exit_text(run.client) : std::string()));
        return;
    }
    if (harness::wait_for_output(run.client, expected::LISTENING, 1.0))
        note(out, name, "with standard output in a file, each line reaches it as it is printed");
    else
        note(out, name, "with standard output in a file, the lines are held in a buffer (1 s after \"INI\" the file "
                        "held " + show(harness::read_stdout(run.client)) + ")");
}

}  // namespace

const std::vector<scenario>& client_scenarios()
{
    static const std::vector<scenario> table = {
        {false,
         {"client.initial_request", "client.exact_lines", "client.completion_after_one_quiet_period",
          "client.file_written_whole", "client.output_file_from_the_start", "client.output_file_mode"},
         clean_transfer,
         {"client.completion_after_one_quiet_period"}},
        {false, {"client.receipt_table", "client.repeats_and_reordering"}, loss_round,
         {"client.receipt_table", "client.repeats_and_reordering"}},
        {false, {"client.asks_again_for_everything", "client.keeps_asking"}, no_answer,
         {"client.asks_again_for_everything", "client.keeps_asking"}},
        {false, {"client.short_file"}, short_file, {"client.short_file"}},
        {false, {"client.quiet_period_from_last_chunk"}, spread_answer, {"client.quiet_period_from_last_chunk"}},
        {false, {"client.port_unreachable"}, port_unreachable, {"client.port_unreachable"}},
        {false, {"open.short_file_rest"}, short_file_rest},
        {false, {"open.output_file_while_running"}, output_file_while_running},
        {false, {"open.client_output_not_a_terminal"}, output_not_a_terminal},
        {false, {"open.invalid_chunk_numbers"}, invalid_chunk_numbers},
        {false, {"open.foreign_datagrams"}, foreign_datagrams},
        {false, {"open.oversized_chunk"}, oversized_chunk},
    };
    return table;
}

}  // namespace conform
