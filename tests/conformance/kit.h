// SPDX-License-Identifier: MIT
// ugbits-conform: checks a server or a client of this protocol, built by
// anyone, against scripted peers. Each scenario runs in a process and a
// private network of its own and gives one verdict per check it names.
//
// The pure parts (argument reading, report lines, the comparisons behind
// each verdict) are declared here and live in checks.cpp, where the unit
// tests reach them without sockets.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>
#include <vector>

#include "harness.h"
#include "proc_net_udp.h"

namespace conform {

using harness::bytes;

// not_judged: a timing check the kit could not judge because it ran late
// itself (the machine was too busy), reported apart and never a failure.
enum class outcome { pass, fail, note, not_judged };

struct verdict {
    outcome kind;
    std::string name;
    std::string text;  // empty for a pass
};
using verdicts = std::vector<verdict>;

struct settings {
    std::string server;                      // absolute path, or empty
    std::string client;                      // absolute path, or empty
    std::string server_address = "127.0.0.1";  // where the client under test sends
    int quiet_seconds = 5;                   // the client's quiet period
    bool answer_end = false;                 // the client decides at an answer's end (--client-decision)
    int jobs = 16;                           // scenarios running at once
};

// A scenario: what it needs, the checks it gives a verdict on (in report
// order), and the function that runs it inside its private network, with a
// scratch directory of its own.
struct scenario {
    bool needs_server;
    std::vector<std::string> names;
    void (*run)(const settings&, const std::string& dir, verdicts& out);
    // Those of its checks that judge when something happens, in seconds
    // (see timed_check).
    std::vector<std::string> timing = {};
};

// Whether a verdict is one the kit could not give: its case runs once more.
bool any_not_judged(const verdicts& out);

const std::vector<scenario>& server_scenarios();
// Whether a scenario looks at a point the protocol leaves open: its checks
// are named "open.*" and report NOTE.
inline bool is_open_point(const scenario& s) { return !s.names.empty() && s.names[0].rfind("open.", 0) == 0; }
const std::vector<scenario>& client_scenarios();
// What a client built to decide at an answer's end must do instead of
// waiting out a quiet period after each answer (answer_end_scenarios.cpp).
const std::vector<scenario>& answer_end_client_scenarios();

// How the kit starts a program under test: with its standard output on a
// pseudo-terminal, as a person running it sees it, so that C stdio's
// buffering of output that is not a terminal decides no verdict.
inline const harness::launch_options UNDER_TEST = {"", "", true};

void pass(verdicts& out, const std::string& name);
void fail(verdicts& out, const std::string& name, const std::string& text);
void note(verdicts& out, const std::string& name, const std::string& text);
// A pass when problem is empty, otherwise a failure saying it.
void check(verdicts& out, const std::string& name, const std::string& problem);

// How late the kit itself may have been woken while it timed something for
// its judgement of that time to stand. On an idle machine the kit's waits
// overrun by about a millisecond; later than this, the machine's run queue,
// not the program under test, decides when the program's decisions are seen.
inline constexpr double BUSY_LATENESS = 0.005;
// A timing check: a pass when problem is empty; when it is not and the kit
// itself ran more than BUSY_LATENESS late while it timed (kit_late, in
// seconds), "not judged: machine too busy" with the problem; otherwise a
// failure.
void timed_check(verdicts& out, const std::string& name, const std::string& problem, double kit_late);

// ---- pure helpers (checks.cpp) ----

// Reads the command line into s. Returns false with a one-line reason on a
// usage error (unknown option, missing value, neither --server nor --client).
// Paths are taken as given; the caller makes them absolute.
bool parse_arguments(int argc, const char* const* argv, settings& s, std::string& error);
extern const char USAGE[];

std::string format_verdict(const verdict& v);
std::string summary_line(int passed, int failed, int not_judged = 0);
// The report's line naming the timing checks among those run; empty when
// there are none.
std::string timing_line(const std::vector<std::string>& timing_checks);

// A datagram or text shown in a report line: printable ASCII as it is,
// everything else escaped, cut after limit bytes.
std::string show(const std::string& text, std::size_t limit = 80);
std::string show(const bytes& datagram, std::size_t limit = 24);

// Chunk numbers as ascending ranges: "3, 600, 1000, 1023-1024".
std::string describe_numbers(const std::vector<int>& numbers);

// The wire form of a chunk datagram: "%04d" header, then the payload.
bytes wire_datagram(const harness::chunk& c);
std::vector<bytes> wire_datagrams(const std::vector<harness::chunk>& chunks);

// Compares the datagrams that came with those expected, in order. Empty when
// they are equal; otherwise what was expected and what came, first
// difference only.
std::string compare_datagrams(const std::vector<bytes>& expected, const std::vector<bytes>& got);

// The chunk numbers of received datagrams: the four header bytes read as
// "%04d" digits; -1 for a datagram whose header is not four digits.
int strict_chunk_number(const bytes& datagram);
std::vector<int> strict_numbers(const std::vector<bytes>& datagrams);

// Checks a retransmit request against the chunks the client was given:
// 1028 bytes, "REQ", a zero byte, entry 0 zero, entry k 1 exactly for the
// chunks received among 1 to 1023. received has CHUNK_COUNT + 1 flags.
// Empty when it conforms; otherwise the first difference.
std::string check_retransmit_request(const bytes& request, const std::vector<bool>& received);

// A client decision is due one quiet period after what it follows: not
// before (within a clock's rounding) and not later than a quarter second.
inline constexpr double EARLY_TOLERANCE = 0.1;
// A client that decides later than this after its period has a longer one
// than its peers count on (and no period of 5 s is 5.5 s); a timer or a
// receive time-out ends a period within milliseconds, and writing 1 MiB takes
// a few more.
inline constexpr double DECISION_GRACE = 0.25;
// A client that decides at an answer's end asks again, or finishes, at most
// this long after the answer's last chunk.
inline constexpr double ANSWER_END_BOUND = 0.5;
std::string seconds_text(double seconds);  // "5.01 s"
// Empty when seconds is one quiet period; otherwise "expected what one quiet
// period (5.00 s) after after, it came after ...", with a hint when another
// whole period fits.
std::string timing_problem(const std::string& what, const std::string& after, double seconds, int quiet_seconds);

// "192.0.2.1:60019".
std::string address_text(const sockaddr_in& address);
// Empty when every datagram of an answer came from the address and port its
// request was sent to (a client takes chunks from there alone); otherwise
// the first that did not.
std::string source_problem(const std::vector<sockaddr_in>& sources, const sockaddr_in& asked);

// Where a received file first differs from the served bytes; empty when equal.
std::string first_difference(const bytes& expected, const bytes& got);

// One line of /proc/net/udp: the local port, bytes waiting in the receive
// queue and datagrams dropped (the harness reads it for the tests too).
using harness::parse_proc_net_udp_line;
using harness::udp_socket_state;

}  // namespace conform
