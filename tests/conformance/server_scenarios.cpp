// SPDX-License-Identifier: MIT
// What the protocol requires of a server, and what a server decides where it
// leaves the choice open, checked with a scripted client on real sockets.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "kit.h"
#include "expected_output.h"
#include "peer.h"
#include "protocol.h"

namespace conform {

namespace {

// Long enough for any answer to arrive, also from a slow or paced server;
// only a server that does not answer waits it out.
constexpr int ANSWER_DEADLINE_MS = 10000;
// How long the kit looks for datagrams beyond those it expects: a server
// sends one answer back to back, so a pause this long ends it.
constexpr int IDLE_MS = 300;
constexpr double START_SECONDS = 10.0;
// An address the kit adds to its network's loopback, besides 127.0.0.1.
const std::string OTHER_LOCAL_ADDRESS = "192.0.2.1";
// A second requester's address: every 127/8 address is local on loopback.
const std::string OTHER_REQUESTER_ADDRESS = "127.0.0.2";

// The server under test, started in dir with ugbits.txt holding content,
// and a scripted client's socket.
struct server_run {
    harness::program server;
    harness::bytes content;
    int peer = -1;
    sockaddr_in server_addr = harness::loopback_address(SERVER_PORT);
    // Whether the datagrams of the last answer collected came from where its
    // request went: empty when they did.
    std::string wrong_source;

    ~server_run()
    {
        harness::stop_program(server);
        if (peer >= 0)
            close(peer);
    }
};

// Starts the server and waits until it has bound the port. Empty on
// success, otherwise what went wrong.
std::string start(const settings& s, const std::string& dir, const bytes& content, server_run& run)
{
    run.content = content;
    harness::write_file(dir + "/ugbits.txt", content);
    run.server = harness::start_program(s.server, dir, dir, UNDER_TEST);
    timespec begin = harness::now();
    udp_socket_state state{};
    while (!udp_socket_on_port(SERVER_PORT, state)) {
        if (harness::wait_exit(run.server, 0.01) >= 0)
            return "expected the server to bind UDP port 60019 and run; it " + exit_text(run.server);
        if (harness::seconds_since(begin) > START_SECONDS)
            return "expected the server to bind UDP port 60019 within 10 s; it did not";
    }
    run.peer = harness::udp_socket(0);
    return "";
}

// A fresh server for the scenario; on failure every named check fails with
// the reason.
bool start_or_fail(const settings& s, const std::string& dir, const bytes& content, server_run& run,
                   const std::vector<std::string>& names, verdicts& out)
{
    std::string why = start(s, dir, content, run);
    if (why.empty())
        return true;
    for (const auto& name : names)
        fail(out, name, why);
    return false;
}

void send(server_run& run, const bytes& datagram, int from_fd = -1)
{
    harness::send_to(from_fd < 0 ? run.peer : from_fd, run.server_addr, datagram.data(), datagram.size());
}

bytes text(const char* t) { return bytes(t, t + std::strlen(t)); }

std::vector<bytes> answer(server_run& run, std::size_t expected, int fd = -1, int idle_ms = IDLE_MS)
{
    std::vector<sockaddr_in> sources;
    std::vector<bytes> got = collect_datagrams(fd < 0 ? run.peer : fd, expected, ANSWER_DEADLINE_MS, idle_ms, &sources);
    run.wrong_source = source_problem(sources, run.server_addr);
    return got;
}

// What is wrong with an answer: its datagrams, then where they came from.
std::string answer_problem(const server_run& run, const std::vector<bytes>& expected, const std::vector<bytes>& got)
{
    std::string problem = compare_datagrams(expected, got);
    return problem.empty() ? run.wrong_source : problem;
}

std::vector<bytes> expected_answer(const server_run& run, const std::vector<int>& numbers)
{
    return wire_datagrams(harness::expected_chunks(run.content, numbers));
}

std::vector<int> range(int first, int last)
{
    std::vector<int> out;
    for (int k = first; k <= last; ++k)
        out.push_back(k);
    return out;
}

std::vector<int> with_first(int k, std::vector<int> numbers)
{
    numbers.insert(numbers.begin(), k);
    return numbers;
}

// A table of entries 0 to 1024 marking every chunk received, entry 0 zero.
bytes all_received_table()
{
    bytes table(CHUNK_COUNT + 1, ENTRY_RECEIVED);
    table[0] = 0;
    return table;
}

// Chunk 1024 is the one the protocol leaves open in a retransmit answer:
// when the answer ends with it (and it is right), it is expected too.
std::vector<int> with_open_last(std::vector<int> numbers, const std::vector<bytes>& got)
{
    if (got.size() == numbers.size() + 1 && strict_chunk_number(got.back()) == LAST_CHUNK
        && (numbers.empty() || numbers.back() != LAST_CHUNK))
        numbers.push_back(LAST_CHUNK);
    return numbers;
}

// The server's standard output in a report line; when empty, the likely
// reason.
std::string shown_output(const std::string& output, std::size_t limit = 80)
{
    return show(output, limit)
           + (output.empty() ? " (nothing: does it hold its output in a buffer when that is not a terminal?)" : "");
}

std::string still_running(server_run& run)
{
    if (harness::wait_exit(run.server, 0) >= 0)
        return "the server " + exit_text(run.server);
    return "";
}

// ---- required behaviour ----

void startup_lines(const settings& s, const std::string& dir, verdicts& out)
{
    server_run run;
    if (!start_or_fail(s, dir, harness::random_bytes(IMAGE_SIZE, 1), run, {"server.startup_lines"}, out))
        return;
    // The lines may follow the bind by a moment.
    harness::wait_for_output(run.server, expected::SERVER_SETUP, 2.0);
    std::string got = harness::read_stdout(run.server);
    std::string err = harness::read_stderr(run.server);
    if (got != expected::SERVER_SETUP)
        fail(out, "server.startup_lines",
             "expected standard output " + show(expected::SERVER_SETUP) + ", got " + shown_output(got));
    else if (!err.empty())
        fail(out, "server.startup_lines", "expected nothing on standard error, got " + show(err));
    else
        pass(out, "server.startup_lines");
}

void full_answer(const settings& s, const std::string& dir, verdicts& out)
{
    server_run run;
    if (!start_or_fail(s, dir, harness::random_bytes(IMAGE_SIZE, 2), run,
                       {"server.full_answer", "server.initial_request_line"}, out))
        return;
    harness::wait_for_output(run.server, expected::SERVER_SETUP, 2.0);
    std::string before = harness::read_stdout(run.server);
    send(run, text("INI"));
    std::vector<bytes> got = answer(run, CHUNK_COUNT);
    std::string problem = answer_problem(run, expected_answer(run, harness::all_chunk_numbers()), got);
    check(out, "server.full_answer", problem.empty() ? "" : "for \"INI\": " + problem);
    harness::wait_for_output(run.server, before + expected::INITIAL, 1.0);
    std::string after = harness::read_stdout(run.server);
    std::string err = harness::read_stderr(run.server);
    check(out, "server.initial_request_line",
          after != before + expected::INITIAL
              ? "expected " + show(expected::INITIAL) + " after " + show(before) + ", got " + shown_output(after)
          : !err.empty() ? "expected nothing on standard error after a full answer, got " + show(err)
                         : "");
}

void selective_answer(const settings& s, const std::string& dir, verdicts& out)
{
    server_run run;
    if (!start_or_fail(s, dir, harness::random_bytes(IMAGE_SIZE, 3), run, {"server.selective_answer"}, out))
        return;
    // Any entry other than 1 asks for its chunk; no earlier "INI" is needed.
    bytes table = all_received_table();
    table[3] = 0;
    table[600] = 2;
    table[1000] = 255;
    table[1023] = 0;
    send(run, harness::retransmit_request(table));
    std::vector<bytes> got = answer(run, 4);
    std::string problem = compare_datagrams(expected_answer(run, with_open_last({3, 600, 1000, 1023}, got)), got);
    if (!problem.empty()) {
        fail(out, "server.selective_answer",
             "for a request with entries 3, 600, 1000 and 1023 not 1 (0, 2, 255, 0): " + problem);
        return;
    }
    bytes all_clear(CHUNK_COUNT + 1, ENTRY_MISSING);
    send(run, harness::retransmit_request(all_clear));
    got = answer(run, CHUNK_COUNT - 1);
    problem = compare_datagrams(expected_answer(run, with_open_last(range(1, LAST_CHUNK - 1), got)), got);
    check(out, "server.selective_answer",
          problem.empty() ? still_running(run) : "for a request with every entry 0: " + problem);
}

void two_initial_requests(const settings& s, const std::string& dir, verdicts& out)
{
    server_run run;
    if (!start_or_fail(s, dir, harness::random_bytes(IMAGE_SIZE, 4), run,
                       {"server.two_initial_requests", "server.status_lines"}, out))
        return;
    send(run, text("INI"));
    send(run, text("INI"));
    std::vector<bytes> once = expected_answer(run, harness::all_chunk_numbers());
    std::vector<bytes> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    std::string problem = compare_datagrams(twice, answer(run, twice.size()));
    check(out, "server.two_initial_requests", problem.empty() ? "" : "for two \"INI\" in a row: " + problem);

    bytes table = all_received_table();
    table[5] = 0;
    send(run, harness::retransmit_request(table));
    answer(run, 1);
    send(run, bytes{'X', 'Y', 'Z'});
    usleep(IDLE_MS * 1000);
    std::string lines = expected::SERVER_SETUP + expected::INITIAL + expected::INITIAL + expected::RETRANSMIT;
    harness::wait_for_output(run.server, lines, 1.0);
    std::string got = harness::read_stdout(run.server);
    check(out, "server.status_lines",
          got == lines ? ""
                       : "after \"INI\", \"INI\", a retransmit request and \"XYZ\", expected standard output "
                             + show(lines, 200) + ", got " + shown_output(got, 200));
}

// Requesters apart: one after another on two ports and two addresses, and
// interleaved. A server that answers only its first requester (a connected
// socket), or always 127.0.0.1, or from another port, fails here.
void requesters(const settings& s, const std::string& dir, verdicts& out)
{
    const std::vector<std::string> names = {"server.two_requesters", "server.requester_after_another",
                                            "server.interleaved_requesters"};
    server_run run;
    if (!start_or_fail(s, dir, harness::random_bytes(IMAGE_SIZE, 5), run, names, out))
        return;
    auto closing = [](int fd) { return std::unique_ptr<int, void (*)(int*)>(new int(fd), [](int* p) { close(*p); delete p; }); };
    int other = harness::udp_socket(0);
    auto other_closed = closing(other);
    bytes table = all_received_table();
    table[9] = 0;
    send(run, text("INI"));
    send(run, harness::retransmit_request(table), other);
    std::string problem = answer_problem(run, expected_answer(run, harness::all_chunk_numbers()), answer(run, CHUNK_COUNT));
    if (!problem.empty()) {
        problem = "the requester of \"INI\", while another asked for chunk 9: " + problem;
    } else {
        std::vector<bytes> got = answer(run, 1, other);
        problem = answer_problem(run, expected_answer(run, with_open_last({9}, got)), got);
        if (!problem.empty())
            problem = "the requester of chunk 9, while another sent \"INI\": " + problem;
    }
    check(out, names[0], problem);

    // A requester from another address once the first one's transfer is over.
    int elsewhere = harness::udp_socket(0, OTHER_REQUESTER_ADDRESS);
    auto elsewhere_closed = closing(elsewhere);
    send(run, text("INI"), elsewhere);
    problem = answer_problem(run, expected_answer(run, harness::all_chunk_numbers()), answer(run, CHUNK_COUNT, elsewhere));
    check(out, names[1], problem.empty() ? "" : "for \"INI\" from " + OTHER_REQUESTER_ADDRESS
                                                     + " after a transfer to 127.0.0.1 had ended: " + problem);

    // Interleaved: each requester gets its own answers, in the order it
    // asked, whatever the other asked between them.
    bytes five = all_received_table();
    five[5] = 0;
    send(run, text("INI"));
    send(run, harness::retransmit_request(table), elsewhere);
    send(run, harness::retransmit_request(five));
    send(run, text("INI"), elsewhere);
    std::vector<bytes> first = answer(run, CHUNK_COUNT + 1);
    std::vector<int> first_numbers = harness::all_chunk_numbers();
    first_numbers.push_back(5);
    std::vector<bytes> expected_first = expected_answer(run, with_open_last(first_numbers, first));
    problem = answer_problem(run, expected_first, first);
    if (!problem.empty()) {
        problem = "127.0.0.1 asked for everything, then chunk 5: " + problem;
    } else {
        std::vector<bytes> second = answer(run, CHUNK_COUNT + 1, elsewhere);
        std::vector<int> second_numbers = {9};
        if (second.size() == CHUNK_COUNT + 2)
            second_numbers.push_back(LAST_CHUNK);
        for (int k : harness::all_chunk_numbers())
            second_numbers.push_back(k);
        problem = answer_problem(run, expected_answer(run, second_numbers), second);
        if (!problem.empty())
            problem = OTHER_REQUESTER_ADDRESS + " asked for chunk 9, then everything: " + problem;
    }
    check(out, names[2], problem.empty() ? "" : "requests from two addresses interleaved: " + problem);
}

// The server listens on every local address, not the loopback one alone, and
// answers from the address it was asked at: a client takes chunks from the
// address it sent to alone. The kit's peer is bound to 127.0.0.1 and asks
// 192.0.2.1, so a server whose answers leave from whatever address the
// routing picks answers from 127.0.0.1.
void any_local_address(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "server.any_local_address";
    server_run run;
    if (!start_or_fail(s, dir, harness::random_bytes(IMAGE_SIZE, 11), run, {name}, out))
        return;
    try {
        harness::add_local_address(OTHER_LOCAL_ADDRESS);
    } catch (const std::exception& e) {
        fail(out, name, "the kit could not add " + OTHER_LOCAL_ADDRESS + " to its network's loopback: " + e.what());
        return;
    }
    run.server_addr = harness::ipv4_address(OTHER_LOCAL_ADDRESS, SERVER_PORT);
    send(run, text("INI"));
    std::string problem = answer_problem(run, expected_answer(run, harness::all_chunk_numbers()), answer(run, CHUNK_COUNT));
    if (problem.empty()) {
        // And a retransmit answer the same way.
        bytes table = all_received_table();
        table[77] = 0;
        send(run, harness::retransmit_request(table));
        std::vector<bytes> got = answer(run, 1);
        problem = answer_problem(run, expected_answer(run, with_open_last({77}, got)), got);
        if (!problem.empty())
            problem = "for a retransmit request for chunk 77: " + problem;
    }
    if (!problem.empty()) {
        fail(out, name, "for \"INI\" from 127.0.0.1 sent to " + OTHER_LOCAL_ADDRESS
                            + ":60019, a local address besides 127.0.0.1: " + problem);
        return;
    }
    // The same requester then asks the loopback address: the answer comes
    // from there, not from where the last one went.
    run.server_addr = harness::loopback_address(SERVER_PORT);
    bytes table = all_received_table();
    table[33] = 0;
    send(run, harness::retransmit_request(table));
    std::vector<bytes> got = answer(run, 1);
    problem = answer_problem(run, expected_answer(run, with_open_last({33}, got)), got);
    if (!problem.empty()) {
        fail(out, name, "for a retransmit request sent to 127.0.0.1:60019 after two sent to " + OTHER_LOCAL_ADDRESS
                            + ": " + problem);
        return;
    }
    const std::string lines = expected::SERVER_SETUP + expected::INITIAL + expected::RETRANSMIT + expected::RETRANSMIT;
    harness::wait_for_output(run.server, lines, 1.0);
    const std::string shown = harness::read_stdout(run.server);
    check(out, name, shown == lines ? "" : "after \"INI\" and two retransmit requests to two addresses, expected "
                                           "standard output " + show(lines, 200) + ", got " + shown_output(shown, 200));
}

// The file is read afresh for every answer: rewritten in place (same inode,
// same size) under the running server, the next answer holds the new bytes.
void file_rewritten(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "server.file_rewritten_in_place";
    server_run run;
    if (!start_or_fail(s, dir, harness::random_bytes(IMAGE_SIZE, 12), run, {name}, out))
        return;
    send(run, text("INI"));
    std::string problem = answer_problem(run, expected_answer(run, harness::all_chunk_numbers()), answer(run, CHUNK_COUNT));
    if (!problem.empty()) {
        fail(out, name, "for \"INI\" before the file changed: " + problem);
        return;
    }
    run.content = harness::random_bytes(IMAGE_SIZE, 13);
    harness::rewrite_in_place(dir + "/ugbits.txt", run.content);
    // First chunks near the end, which a server that keeps what it read last
    // in a buffer still holds from the full answer; then every chunk.
    bytes table = all_received_table();
    table[1000] = 0;
    table[1010] = 0;
    send(run, harness::retransmit_request(table));
    std::vector<bytes> got = answer(run, 2);
    problem = answer_problem(run, expected_answer(run, with_open_last({1000, 1010}, got)), got);
    if (problem.empty()) {
        send(run, harness::retransmit_request(bytes(CHUNK_COUNT + 1, ENTRY_MISSING)));
        got = answer(run, CHUNK_COUNT - 1);
        problem = answer_problem(run, expected_answer(run, with_open_last(range(1, LAST_CHUNK - 1), got)), got);
        if (!problem.empty())
            problem = "for every chunk: " + problem;
    } else {
        problem = "for chunks 1000 and 1010: " + problem;
    }
    if (!problem.empty()) {
        fail(out, name, "after ugbits.txt was rewritten in place, a retransmit request " + problem);
        return;
    }
    // A file renamed over ugbits.txt is another file: the server goes on
    // serving the one it opened at start-up.
    harness::write_file(dir + "/replacement", harness::random_bytes(IMAGE_SIZE, 14));
    if (rename((dir + "/replacement").c_str(), (dir + "/ugbits.txt").c_str()) != 0) {
        fail(out, name, std::string("the kit could not rename a file over ugbits.txt: ") + std::strerror(errno));
        return;
    }
    send(run, text("INI"));
    problem = answer_problem(run, expected_answer(run, harness::all_chunk_numbers()), answer(run, CHUNK_COUNT));
    if (problem.empty() && !harness::read_stderr(run.server).empty())
        problem = "expected nothing on standard error, got " + show(harness::read_stderr(run.server));
    check(out, name, problem.empty() ? "" : "after another file was renamed over ugbits.txt, \"INI\" (the file "
                                            "opened at start-up is the one served): " + problem);
}

void junk_ignored(const settings& s, const std::string& dir, verdicts& out)
{
    server_run run;
    if (!start_or_fail(s, dir, harness::random_bytes(IMAGE_SIZE, 6), run, {"server.junk_ignored", "server.tag_decides"},
                       out))
        return;
    harness::wait_for_output(run.server, expected::SERVER_SETUP, 2.0);
    std::string before = harness::read_stdout(run.server);
    std::vector<bytes> junk = {
        {},          {'I'},           {'I', 'N'},       {'R', 'E'},          {'i', 'n', 'i'},
        {'I', 'N', 'X'}, {'X', 'N', 'I'}, {'R', 'E', 'X'}, {'r', 'e', 'q'},     {'X', 'Y', 'Z', 'W'},
        {'0', '0', '0', '1', 'a'}, bytes(DATAGRAM_MAX, 0xFF), {0},
    };
    // Tags one byte off either tag, at each of the three places, alone and
    // as long as a retransmit request.
    for (const char* near_miss : {"INJ", "IN\0", "IMI", "JNI", "REP", "RE\0", "RFQ", "SEQ"}) {
        bytes tag(near_miss, near_miss + TAG_SIZE);
        junk.push_back(tag);
        tag.resize(RETRANSMIT_REQUEST_SIZE, 0);
        junk.push_back(tag);
    }
    for (const auto& d : junk)
        send(run, d);
    std::vector<bytes> got = answer(run, 0);
    std::string after = harness::read_stdout(run.server);
    if (!got.empty())
        fail(out, "server.junk_ignored",
             "expected no answer to datagrams that are neither request (\"IN\", \"INX\", \"REX\", \"ini\", \"RFQ\"...), got "
                 + std::to_string(got.size()) + ", the first " + show(got.front()));
    else if (after != before)
        fail(out, "server.junk_ignored",
             "expected no status line for datagrams that are neither request, got " + show(after.size() > before.size() ? after.substr(before.size()) : after));
    else if (!harness::read_stderr(run.server).empty())
        fail(out, "server.junk_ignored", "expected no message for datagrams that are neither request, got "
                                             + show(harness::read_stderr(run.server)) + " on standard error");
    else if (!(still_running(run)).empty())
        fail(out, "server.junk_ignored", still_running(run));
    else
        pass(out, "server.junk_ignored");

    // The first three bytes decide: "INI" with more after it asks for all.
    send(run, text("INIxyz"));
    std::string problem = compare_datagrams(expected_answer(run, harness::all_chunk_numbers()), answer(run, CHUNK_COUNT));
    check(out, "server.tag_decides", problem.empty() ? "" : "for \"INIxyz\": " + problem);
}

void short_files(const settings& s, const std::string& dir, verdicts& out)
{
    // 5000 bytes: chunks 1-4 full, chunk 5 holds 904 bytes, the rest is the
    // header alone. Past 1 MiB nothing is sent.
    for (std::size_t size : {std::size_t{5000}, std::size_t{0}, std::size_t{IMAGE_SIZE - 1},
                             std::size_t{IMAGE_SIZE + 5000}}) {
        server_run run;
        if (!start_or_fail(s, dir, harness::random_bytes(size, static_cast<unsigned>(size) + 7), run,
                           {"server.short_files"}, out))
            return;
        send(run, text("INI"));
        std::string problem = compare_datagrams(expected_answer(run, harness::all_chunk_numbers()), answer(run, CHUNK_COUNT));
        if (!problem.empty()) {
            fail(out, "server.short_files", "serving a file of " + std::to_string(size) + " bytes: " + problem);
            return;
        }
    }
    pass(out, "server.short_files");
}

// A client that lost chunk 1024 alone holds 1-1023 and marks them all
// received: the table has no entry for chunk 1024, so this is the only
// request it can send, and chunk 1024 must come back for it, or no such
// client ever finishes.
void lost_chunk_1024(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "server.lost_chunk_1024_recovered";
    server_run run;
    if (!start_or_fail(s, dir, harness::random_bytes(IMAGE_SIZE, 14), run, {name}, out))
        return;
    send(run, harness::retransmit_request(all_received_table()));
    std::vector<bytes> got = answer(run, 1);
    std::string problem = answer_problem(run, expected_answer(run, {LAST_CHUNK}), got);
    check(out, name, problem.empty() ? "" : "for a retransmit request marking chunks 1-1023 received, as a client "
                                            "that lost only chunk 1024 sends: " + problem);
}

// Over time and over a real link: a server left idle longer than its
// clients' quiet period (--quiet-period, 5 s unless given), when each of
// them waits before it asks again, is still quiet and answers whole;
// then, through a link slower than the server, an answer arrives whole (a
// server that goes on when its socket is full loses chunks there), and a
// second requester's "INI" that arrives while the first one's answer is on
// its way gets its own whole answer too.
constexpr double IDLE_BEYOND_PERIOD = 0.5;
constexpr int SLOW_LINK_KBIT = 40000;
// Past an answer through the link, a tenth of a second (480 datagrams'
// time) shows a datagram too many.
constexpr int LINK_IDLE_MS = 100;

std::string whole_through_link(const server_run& run, const std::vector<bytes>& got)
{
    if (got.empty())
        return "expected 1024 chunks, none came";
    if (got.size() < CHUNK_COUNT)
        return std::to_string(CHUNK_COUNT - got.size()) + " of 1024 chunks did not come through a "
               + std::to_string(SLOW_LINK_KBIT / 1000) + " Mbit/s link (does the server go on sending when its "
               "socket is full?); " + answer_problem(run, expected_answer(run, harness::all_chunk_numbers()), got);
    return answer_problem(run, expected_answer(run, harness::all_chunk_numbers()), got);
}

void over_time_and_link(const settings& s, const std::string& dir, verdicts& out)
{
    const std::vector<std::string> names = {"server.quiet_while_idle", "server.answer_through_slow_link",
                                            "server.request_during_answer"};
    server_run run;
    if (!start_or_fail(s, dir, harness::random_bytes(IMAGE_SIZE, 21), run, names, out))
        return;
    harness::wait_for_output(run.server, expected::SERVER_SETUP, 2.0);
    const double idle_seconds = s.quiet_seconds + IDLE_BEYOND_PERIOD;
    timespec idle_since = harness::now();
    std::string problem;
    while (problem.empty() && harness::seconds_since(idle_since) < idle_seconds) {
        if (harness::wait_exit(run.server, 0.1) >= 0) {
            for (const auto& name : names)
                fail(out, name, "left idle, the server " + exit_text(run.server));
            return;
        }
        if (!harness::read_stderr(run.server).empty())
            problem = "left idle, the server wrote " + show(harness::read_stderr(run.server)) + " on standard error "
                      + seconds_text(harness::seconds_since(idle_since)) + " after its start-up lines";
    }
    const std::string before = harness::read_stdout(run.server);
    const std::string err = harness::read_stderr(run.server);
    bool answered_whole = true;
    if (problem.empty()) {
        send(run, text("INI"));
        problem = answer_problem(run, expected_answer(run, harness::all_chunk_numbers()), answer(run, CHUNK_COUNT));
        answered_whole = problem.empty();
        harness::wait_for_output(run.server, before + expected::INITIAL, 1.0);
        if (problem.empty() && harness::read_stdout(run.server) != before + expected::INITIAL)
            problem = "expected standard output " + show(before + expected::INITIAL, 200) + ", got "
                      + shown_output(harness::read_stdout(run.server), 200);
        if (problem.empty() && harness::read_stderr(run.server) != err)
            problem = "expected nothing on standard error, got " + show(harness::read_stderr(run.server));
        if (!problem.empty())
            problem = "asked after " + seconds_text(idle_seconds) + " idle: " + problem;
    }
    check(out, names[0], problem);
    if (!answered_whole) {
        // Each answer through the link would be as wrong, and wait out its gap.
        for (std::size_t i = 1; i < names.size(); ++i)
            fail(out, names[i], "not tried over the slow link: the answer over loopback was wrong already ("
                                    + names[0] + ")");
        return;
    }

    slow_link link;
    try {
        link = make_slow_link(SLOW_LINK_KBIT);
    } catch (const std::exception& e) {
        for (std::size_t i = 1; i < names.size(); ++i)
            fail(out, names[i], std::string("the kit could not make a slow link: ") + e.what());
        return;
    }
    auto closing = [](int fd) { return std::unique_ptr<int, void (*)(int*)>(new int(fd), [](int* p) { close(*p); delete p; }); };
    auto link_closed = std::unique_ptr<slow_link, void (*)(slow_link*)>(&link, [](slow_link* l) { close_slow_link(*l); });
    int first = far_socket(link);
    auto first_closed = closing(first);
    int second = far_socket(link);
    auto second_closed = closing(second);
    run.server_addr = harness::ipv4_address(SLOW_LINK_NEAR_ADDRESS, SERVER_PORT);

    send(run, text("INI"), first);
    problem = whole_through_link(run, answer(run, CHUNK_COUNT, first, LINK_IDLE_MS));
    check(out, names[1], problem.empty() ? "" : "for \"INI\" from the far end of a link slower than the server: " + problem);

    // The second "INI" leaves as soon as the first chunk of the first answer
    // is in: the rest of that answer takes about a quarter second more.
    send(run, text("INI"), first);
    std::vector<sockaddr_in> sources(1);
    std::vector<bytes> got = collect_datagrams(first, 1, ANSWER_DEADLINE_MS, 0, &sources);
    if (got.empty()) {
        fail(out, names[2], "no answer came to \"INI\" through the slow link");
        return;
    }
    send(run, text("INI"), second);
    std::vector<bytes> rest = answer(run, CHUNK_COUNT - 1, first, LINK_IDLE_MS);
    got.insert(got.end(), rest.begin(), rest.end());
    problem = whole_through_link(run, got);
    if (!problem.empty()) {
        problem = "the first requester, whose answer was under way when another asked: " + problem;
    } else {
        problem = whole_through_link(run, answer(run, CHUNK_COUNT, second, LINK_IDLE_MS));
        if (!problem.empty())
            problem = "the second requester, whose \"INI\" came while another's answer was under way: " + problem;
    }
    check(out, names[2], problem);
}

// ---- open points ----

std::string numbers_text(const std::vector<bytes>& got) { return describe_numbers(strict_numbers(got)); }

void chunk_1024_on_retransmit(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "open.chunk_1024_on_retransmit";
    server_run run;
    if (!start_or_fail(s, dir, harness::random_bytes(IMAGE_SIZE, 8), run, {name}, out))
        return;
    send(run, harness::retransmit_request(all_received_table()));
    std::vector<bytes> all_marked = answer(run, 0);
    bytes table = all_received_table();
    table[9] = 0;
    send(run, harness::retransmit_request(table));
    std::vector<bytes> one_missing = answer(run, 1);

    std::vector<bytes> last = expected_answer(run, {LAST_CHUNK});
    std::vector<bytes> nine = expected_answer(run, {9});
    std::vector<bytes> nine_last = expected_answer(run, {9, LAST_CHUNK});
    bool with_all_marked = all_marked == last;
    bool with_one_missing = one_missing == nine_last;
    if (!(with_all_marked || all_marked.empty()) || !(with_one_missing || one_missing == nine)) {
        fail(out, name,
             "expected chunk 1024 or nothing for a request marking chunks 1-1023 received, got chunks "
                 + numbers_text(all_marked) + "; expected chunk 9 (and perhaps 1024) when entry 9 is 0, got chunks "
                 + numbers_text(one_missing));
        return;
    }
    if (with_all_marked && with_one_missing)
        note(out, name, "chunk 1024 is resent with every retransmit request");
    else if (!with_all_marked && !with_one_missing)
        note(out, name, "chunk 1024 is never resent: a client must have it from the full answer");
    else
        note(out, name,
             std::string("chunk 1024 is resent ") + (with_all_marked ? "when chunks 1-1023 are all marked received"
                                                                     : "when some chunk is missing")
                 + " but not " + (with_all_marked ? "when some chunk is missing" : "when chunks 1-1023 are all marked received"));
}

void short_request(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "open.short_request";
    server_run run;
    if (!start_or_fail(s, dir, harness::random_bytes(IMAGE_SIZE, 9), run, {name}, out))
        return;
    // A full request first: chunks 1-511 marked received, 512-1023 not. Its
    // bytes stay in a receive buffer that is reused.
    bytes table = all_received_table();
    for (int k = 512; k < CHUNK_COUNT; ++k)
        table[k] = 0;
    send(run, harness::retransmit_request(table));
    answer(run, 512);
    // Then a request of 104 bytes: entries 0 to 99, chunks 1-99 received.
    bytes full = harness::retransmit_request(all_received_table());
    send(run, bytes(full.begin(), full.begin() + REQUEST_TABLE_OFFSET + 100));
    std::vector<int> got = strict_numbers(answer(run, CHUNK_COUNT - 100));
    auto without_last = [](std::vector<int> v) {
        if (!v.empty() && v.back() == LAST_CHUNK)
            v.pop_back();
        return v;
    };
    std::vector<int> core = without_last(got);
    std::string decided;
    if (core == range(100, LAST_CHUNK - 1))
        decided = "entries the datagram lacks count as not received (chunks 100-1023 resent)";
    else if (core.empty())
        decided = "entries the datagram lacks count as received (no chunk of 100-1023 resent)";
    else if (core == range(512, LAST_CHUNK - 1) || core == with_first(100, range(512, LAST_CHUNK - 1)))
        decided = "entries the datagram lacks are the bytes an earlier, longer request left behind (chunks "
                  + describe_numbers(core) + " resent)";
    else
        decided = "the missing entries gave chunks " + describe_numbers(core);
    // "REQ" alone carries no entry at all.
    send(run, text("REQ"));
    std::vector<int> bare = without_last(strict_numbers(answer(run, CHUNK_COUNT - 1)));
    std::string bare_text = bare == range(1, LAST_CHUNK - 1) ? "asks for every chunk"
                            : bare.empty()                  ? "asks for no chunk of 1-1023"
                            : bare == core ? "gives chunks " + describe_numbers(bare) + ", as the request before it did"
                                           : "gives chunks " + describe_numbers(bare);
    std::string alive = still_running(run);
    if (!alive.empty())
        fail(out, name, "after short retransmit requests " + alive);
    else
        note(out, name, "a request of 104 bytes (entries 0-99): " + decided + "; \"REQ\" alone " + bare_text);
}

void oversized_request(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "open.oversized_request";
    server_run run;
    if (!start_or_fail(s, dir, harness::random_bytes(IMAGE_SIZE, 10), run, {name}, out))
        return;
    bytes table = all_received_table();
    table[9] = 0;
    bytes request = harness::retransmit_request(table);
    request.resize(request.size() + 500, 0);  // 500 more bytes of zero entries
    send(run, request);
    std::vector<int> got = strict_numbers(answer(run, 1));
    if (!got.empty() && got.back() == LAST_CHUNK)
        got.pop_back();
    std::string alive = still_running(run);
    if (!alive.empty())
        fail(out, name, "after a retransmit request of 1528 bytes " + alive);
    else if (got == std::vector<int>{9})
        note(out, name, "a retransmit request of 1528 bytes is read as its first 1028 (chunk 9 resent)");
    else if (got.empty())
        note(out, name, "a retransmit request of 1528 bytes is dropped");
    else
        note(out, name, "a retransmit request of 1528 bytes with entry 9 zero gave chunks " + describe_numbers(got));
}

// Standard output to a file, as under a supervisor or "| tee": whether the
// status lines get there as they are printed. Only a note: the kit judges
// the lines on a terminal.
void output_not_a_terminal(const settings& s, const std::string& dir, verdicts& out)
{
    const std::string name = "open.server_output_not_a_terminal";
    server_run run;
    run.content = harness::random_bytes(IMAGE_SIZE, 15);
    harness::write_file(dir + "/ugbits.txt", run.content);
    run.server = harness::start_program(s.server, dir, dir);
    timespec begin = harness::now();
    udp_socket_state state{};
    while (!udp_socket_on_port(SERVER_PORT, state)) {
        if (harness::wait_exit(run.server, 0.01) >= 0 || harness::seconds_since(begin) > START_SECONDS) {
            fail(out, name, "expected the server to bind UDP port 60019 and run with its output in a file; it "
                                + (run.server.pid < 0 ? exit_text(run.server) : std::string("did not within 10 s")));
            return;
        }
    }
    run.peer = harness::udp_socket(0);
    send(run, text("INI"));
    answer(run, CHUNK_COUNT);
    const std::string lines = expected::SERVER_SETUP + expected::INITIAL;
    if (harness::wait_for_output(run.server, lines, 1.0))
        note(out, name, "with standard output in a file, each status line reaches it as it is printed");
    else
        note(out, name, "with standard output in a file, the status lines are held in a buffer (after start-up and "
                        "a request, the file held " + show(harness::read_stdout(run.server)) + "): whoever reads "
                        "a pipe or a log of it sees them late or never");
}

}  // namespace

const std::vector<scenario>& server_scenarios()
{
    static const std::vector<scenario> table = {
        {true, {"server.startup_lines"}, startup_lines},
        {true, {"server.full_answer", "server.initial_request_line"}, full_answer},
        {true, {"server.selective_answer"}, selective_answer},
        {true, {"server.two_initial_requests", "server.status_lines"}, two_initial_requests},
        {true, {"server.two_requesters", "server.requester_after_another", "server.interleaved_requesters"}, requesters},
        {true, {"server.file_rewritten_in_place"}, file_rewritten},
        {true, {"server.lost_chunk_1024_recovered"}, lost_chunk_1024},
        {true, {"server.any_local_address"}, any_local_address},
        {true, {"server.junk_ignored", "server.tag_decides"}, junk_ignored},
        {true, {"server.short_files"}, short_files},
        {true, {"server.quiet_while_idle", "server.answer_through_slow_link", "server.request_during_answer"},
         over_time_and_link},
        {true, {"open.chunk_1024_on_retransmit"}, chunk_1024_on_retransmit},
        {true, {"open.short_request"}, short_request},
        {true, {"open.oversized_request"}, oversized_request},
        {true, {"open.server_output_not_a_terminal"}, output_not_a_terminal},
    };
    return table;
}

}  // namespace conform
