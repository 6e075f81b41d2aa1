// SPDX-License-Identifier: MIT
// ugbits-conform: runs every scenario for the programs named on the command
// line, each as a process in a private network of its own, several at once,
// and prints one line per check, in a fixed order, then the totals.
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "kit.h"
#include "peer.h"

namespace {

using conform::outcome;
using conform::scenario;
using conform::settings;
using conform::verdict;
using conform::verdicts;

// Exit statuses of the probe child.
constexpr int PROBE_OK = 0;
// Also what probe() returns when its child could not be waited for or died by a signal, so main()
// then reports the namespace as the cause.
constexpr int PROBE_NO_NAMESPACE = 1;
constexpr int PROBE_NO_ADDRESS = 2;
// Not fatal: main() goes on with the run, and prints a note only when a server is under test.
constexpr int PROBE_SMALL_QUEUE = 3;

// Set by SIGINT or SIGTERM: the run stops, ends its cases and removes its
// scratch directory.
volatile sig_atomic_t interrupted = 0;
// Only sets the flag, since little else may be done inside a signal handler. The main loop looks
// at it on each pass and does the killing and removing there.
void on_interrupt(int) { interrupted = 1; }

bool loopback_range(const std::string& address) { return address.rfind("127.", 0) == 0; }

// Gives this network's loopback the client's server address, where that is
// not a loopback address already. False when that fails.
bool prepare_network_address(const settings& s)
{
    if (loopback_range(s.server_address))
        return true;
    try {
        harness::add_local_address(s.server_address);
    } catch (const std::exception&) {
        // The exception's text is dropped; probe() turns false into an exit status and
        // run_scenario() into failed verdicts.
        return false;
    }
    return true;
}

// Enters a private network with the client's server address on its
// loopback. False when either step fails.
bool prepare_network(const settings& s) { return harness::enter_private_network() && prepare_network_address(s); }

// Tries the network setup in a child, so that the kit's own process stays in the network it was
// started in. The child's exit status carries the result, a PROBE_ value.
int probe(const settings& s)
{
    // Empties the stdio buffers before the fork; the child would otherwise hold a copy of pending
    // output and could write it a second time.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "ugbits-conform: fork: %s\n", std::strerror(errno));
        std::exit(1);
    }
    if (pid == 0) {
        if (!harness::enter_private_network())
            _exit(PROBE_NO_NAMESPACE);
        if (!prepare_network_address(s))
            _exit(PROBE_NO_ADDRESS);
        std::string why;
        // Reached only after both earlier steps worked, so the queue is tried in a private network
        // like the one the cases run in.
        _exit(harness::receive_queue_granted(&why) ? PROBE_OK : PROBE_SMALL_QUEUE);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return PROBE_NO_NAMESPACE;
    return WIFEXITED(status) ? WEXITSTATUS(status) : PROBE_NO_NAMESPACE;
}

// The verdict file separates fields by tabs and records by newlines, so either one inside a text
// would break its record. "a\tb\nc" becomes "a b c".
std::string one_line(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\t')
            c = ' ';
    return text;
}

// Inside the scenario's process: runs it and writes its verdicts to a file,
// one a line: kind, name and text separated by tabs.
[[noreturn]] void run_scenario(const settings& s, const scenario& sc, const std::string& dir, pid_t parent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(126);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    verdicts out;
    if (!prepare_network(s)) {
        for (const auto& name : sc.names)
            conform::fail(out, name, "the kit could not make this case's private network");
    } else {
        try {
            sc.run(s, dir, out);
        } catch (const std::exception& e) {
            for (const auto& name : sc.names) {
                bool given = false;
                for (const auto& v : out)
                    given = given || v.name == name;
                if (!given)
                    conform::fail(out, name, std::string("the kit could not go on with this case: ") + e.what());
            }
        }
    }
    std::string path = dir + "/verdicts";
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        _exit(125);
    for (const auto& v : out) {
        char kind = v.kind == outcome::pass ? 'P' : v.kind == outcome::fail ? 'F' : v.kind == outcome::note ? 'N' : 'S';
        std::fprintf(f, "%c\t%s\t%s\n", kind, v.name.c_str(), one_line(v.text).c_str());
    }
    _exit(std::fclose(f) == 0 ? 0 : 125);
}

verdicts read_verdicts(const std::string& path)
{
    verdicts out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t a = line.find('\t');
        std::size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (a != 1 || b == std::string::npos)
            continue;
        outcome kind = line[0] == 'P'   ? outcome::pass
                       : line[0] == 'F' ? outcome::fail
                       : line[0] == 'S' ? outcome::not_judged
                                        : outcome::note;
        out.push_back({kind, line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return out;
}

struct running {
    const scenario* sc;
    std::string dir;
    pid_t pid = -1;
    timespec started{};
    bool done = false;
    bool timed_out = false;
    int status = 0;
    // A case with a timing check the kit could not judge runs once more.
    bool repeated = false;
};

// The verdicts of a finished scenario in its own order; a check it gave no
// verdict on fails with the reason.
verdicts verdicts_of(const running& r, double timeout)
{
    verdicts given = read_verdicts(r.dir + "/verdicts");
    std::string why;
    // Tested before the signal, because a case past its time was ended with SIGKILL and would
    // otherwise be reported as killed by signal 9.
    if (r.timed_out)
        why = "the case did not finish within " + std::to_string(static_cast<int>(timeout)) + " s";
    else if (WIFSIGNALED(r.status))
        why = "the kit's process for this case was killed by signal " + std::to_string(WTERMSIG(r.status));
    else
        why = "the kit's process for this case ended with status " + std::to_string(WEXITSTATUS(r.status));
    verdicts out;
    for (const auto& name : r.sc->names) {
        bool found = false;
        // The first verdict for a name counts. A second one, or one under a name the scenario does
        // not list, is left out of the report.
        for (const auto& v : given)
            if (v.name == name && !found) {
                out.push_back(v);
                found = true;
            }
        if (!found)
            out.push_back({outcome::fail, name, "no verdict: " + why});
    }
    return out;
}

// Resolves the path once, from the directory the kit was started in, so that it still holds when a
// case starts the program from its own directory. Ends the kit with status 2, as for bad
// arguments, when there is nothing to run.
std::string absolute_program(const std::string& path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr || access(resolved, X_OK) != 0) {
        std::fprintf(stderr, "ugbits-conform: cannot run \"%s\": %s\n", path.c_str(), std::strerror(errno));
        std::exit(2);
    }
    // access() with X_OK also succeeds for a directory that may be searched, so the file type is
    // checked separately.
    struct stat st{};
    if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "ugbits-conform: cannot run \"%s\": not a regular file\n", path.c_str());
        std::exit(2);
    }
    return resolved;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(conform::USAGE, stdout);
            return 0;
        }
    settings s;
    std::string error;
    if (!conform::parse_arguments(argc, argv, s, error)) {
        std::fprintf(stderr, "ugbits-conform: %s\n%s", error.c_str(), conform::USAGE);
        return 2;
    }
    if (!s.server.empty())
        s.server = absolute_program(s.server);
    if (!s.client.empty())
        s.client = absolute_program(s.client);

    switch (probe(s)) {
    case PROBE_OK:
        break;
    case PROBE_NO_NAMESPACE:
        std::fprintf(stderr, "ugbits-conform: cannot make a private network namespace here "
                             "(run as root, or allow unprivileged user namespaces)\n");
        return 1;
    case PROBE_NO_ADDRESS:
        std::fprintf(stderr, "ugbits-conform: cannot add %s to a private network's loopback (ip addr add)\n",
                     s.server_address.c_str());
        return 1;
    case PROBE_SMALL_QUEUE:
        if (s.server.empty())
            break;  // only the checks of a server receive whole answers
        std::fprintf(stderr, "ugbits-conform: note: this system does not grant the kit's sockets a 4 MiB receive "
                             "queue, so a server's unpaced answer may overflow it (as root, or with "
                             "sysctl -w net.core.rmem_max=4194304, it does not)\n");
        break;
    default:
        std::fprintf(stderr, "ugbits-conform: the network probe failed\n");
        return 1;
    }

    std::vector<running> cases;
    std::string base = harness::make_temp_dir();
    auto add = [&](const std::vector<scenario>& table, bool open_points) {
        for (const auto& sc : table) {
            if (conform::is_open_point(sc) != open_points)
                continue;
            running r;
            r.sc = &sc;
            r.dir = base + "/" + std::to_string(cases.size() + 1);
            cases.push_back(r);
        }
    };
    // What the protocol requires of each program first, then the open points.
    for (bool open_points : {false, true}) {
        if (!s.server.empty())
            add(conform::server_scenarios(), open_points);
        if (!s.client.empty())
            add(s.answer_end ? conform::answer_end_client_scenarios() : conform::client_scenarios(), open_points);
    }

    struct sigaction stop{};
    stop.sa_handler = on_interrupt;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    // Reported in the order above, but started client scenarios first: they
    // wait out the client's quiet periods (one of them eight), the server's
    // take a fraction of a second each, and fill the slots while those wait.
    std::vector<std::size_t> start_order;
    for (bool client_side : {true, false})
        for (std::size_t i = 0; i < cases.size(); ++i)
            if (!cases[i].sc->needs_server == client_side)
                start_order.push_back(i);

    // The longest scenario waits out eight quiet periods (five unanswered,
    // then a transfer), whatever the period.
    const double timeout = 60 + 8.0 * s.quiet_seconds;
    std::size_t next_start = 0;
    std::size_t next_report = 0;
    int active = 0;
    int passed = 0;
    int failed = 0;
    int not_judged = 0;
    std::vector<std::string> timing_checks;
    pid_t self = getpid();
    while (next_report < cases.size()) {
        if (interrupted) {
            for (auto& r : cases)
                if (r.pid > 0 && !r.done) {
                    kill(r.pid, SIGKILL);
                    waitpid(r.pid, &r.status, 0);
                }
            harness::remove_tree(base);
            std::fprintf(stderr, "ugbits-conform: interrupted\n");
            return 130;
        }
        while (active < s.jobs && next_start < start_order.size()) {
            running& r = cases[start_order[next_start++]];
            if (mkdir(r.dir.c_str(), 0700) != 0) {
                std::fprintf(stderr, "ugbits-conform: cannot create %s: %s\n", r.dir.c_str(), std::strerror(errno));
                return 1;
            }
            std::fflush(nullptr);
            r.pid = fork();
            if (r.pid < 0) {
                std::fprintf(stderr, "ugbits-conform: fork: %s\n", std::strerror(errno));
                return 1;
            }
            if (r.pid == 0)
                run_scenario(s, *r.sc, r.dir, self);
            r.started = harness::now();
            ++active;
        }
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            running& r = cases[i];
            if (r.done || r.pid <= 0)
                continue;
            if (pid == r.pid) {
                r.done = true;
                r.status = status;
                --active;
                if (!r.repeated && conform::any_not_judged(read_verdicts(r.dir + "/verdicts"))) {
                    // Once more, in a directory of its own, when a slot is free.
                    r = running{r.sc, r.dir + "-again"};
                    r.repeated = true;
                    start_order.push_back(i);
                }
            } else if (harness::seconds_since(r.started) > timeout) {
                kill(r.pid, SIGKILL);
                waitpid(r.pid, &r.status, 0);
                r.done = true;
                r.timed_out = true;
                --active;
            }
        }
        while (next_report < cases.size() && cases[next_report].done) {
            for (const auto& v : verdicts_of(cases[next_report], timeout)) {
                std::printf("%s\n", conform::format_verdict(v).c_str());
                passed += v.kind == outcome::pass;
                failed += v.kind == outcome::fail;
                not_judged += v.kind == outcome::not_judged;
            }
            for (const auto& name : cases[next_report].sc->timing)
                timing_checks.push_back(name);
            std::fflush(stdout);
            ++next_report;
        }
        if (pid <= 0)
            usleep(20000);
    }
    harness::remove_tree(base);
    if (!timing_checks.empty())
        std::printf("%s\n", conform::timing_line(timing_checks).c_str());
    std::printf("%s\n", conform::summary_line(passed, failed, not_judged).c_str());
    return failed == 0 ? 0 : 1;
}
