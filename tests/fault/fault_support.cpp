// SPDX-License-Identifier: MIT
#include "fault_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "expected_output.h"
#include "harness.h"
#include "proc_net_udp.h"
#include "protocol.h"

#ifndef NFT_PROGRAM
// A build may define NFT_PROGRAM to run another nft; this default leaves it to the shell to find
// nft in PATH.
#define NFT_PROGRAM "nft"
#endif

namespace fault {

namespace {

// Family and name of the one table that holds the rules and their counters. set_rules and
// clear_rules delete it whole, so counts restart from zero with each new set of rules, and other
// tables are left alone.
const char TABLE[] = "inet fault";
constexpr int POLL_INTERVAL_US = 10000;

// Runs nft with arguments; feeds it input on standard input when given, or
// collects its standard output into output. Returns nft's exit status, or
// -1 when it could not be run.
int run_nft(const std::string& arguments, const std::string* input, std::string* output)
{
    std::string command = std::string(NFT_PROGRAM) + " " + arguments;
    // A popen pipe runs one way only, so a call either feeds nft or reads from it. With input
    // null, output must point to a string. The command passes through a shell unquoted, so
    // arguments must be plain words.
    FILE* pipe = popen(command.c_str(), input ? "w" : "r");
    if (pipe == nullptr)
        return -1;
    if (input) {
        (void)std::fwrite(input->data(), 1, input->size(), pipe);  // nft reports a short script itself
    } else {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            output->append(buffer, n);
    }
    // Closing the pipe gives nft its end of input and then waits for it to finish; only now is the
    // script's result known. A program the shell cannot find shows up as the shell's status 127,
    // not as -1.
    int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

void require_nft(int status, const std::string& what)
{
    if (status != 0)
        throw std::runtime_error("nft failed (status " + std::to_string(status) + ") " + what);
}

// Splits text into lines, each without its newline; a last line without one
// is kept and reported through unterminated.
std::vector<std::string> split_lines(const std::string& text, bool* unterminated)
{
    // "a\n\nb" gives "a", "" and "b" and sets the flag; "a\n" gives only "a" and leaves the flag
    // untouched, so the caller must start it at false.
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            *unterminated = true;
            lines.push_back(text.substr(begin));
            break;
        }
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

// Reads "Total missing chunks: N, requesting retransmission..." into count.
bool parse_missing_line(const std::string& line, int* count)
{
    // The line as the client prints it for a count of 0, around the count
    // and without its newlines.
    const std::string sample = expected::missing_line(0);
    const std::string head = sample.substr(0, sample.find('0'));
    const std::string tail = sample.substr(head.size() + 1, sample.find('\n') - head.size() - 1);
    // The <= demands at least one character between head and tail, which keeps the two from
    // overlapping and std::stoi from getting an empty string.
    if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0
        || line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    std::string digits = line.substr(head.size(), line.size() - head.size() - tail.size());
    // Four digits at most keep std::stoi from overflowing. The value may still be anything from 0
    // to 9999; read_client_transcript checks the range.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 4)
        return false;
    *count = std::stoi(digits);
    return true;
}

// The socket inodes among process pid's open descriptors.
std::vector<unsigned long> socket_inodes(pid_t pid)
{
    // Stays empty when the descriptor directory cannot be opened, for example because the process
    // has ended.
    std::vector<unsigned long> inodes;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return inodes;
    while (dirent* entry = readdir(d)) {
        char target[64];
        std::string link = dir + "/" + entry->d_name;
        // readlink writes no terminating zero, so one byte of the buffer is kept for it. The
        // entries "." and ".." are not links; they fail here and are skipped.
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
            inodes.push_back(inode);
    }
    closedir(d);
    return inodes;
}

}  // namespace

// Takes a namespace whose only interface is "lo" for a private one. An unreadable list counts zero
// interfaces and so gives false, which makes FaultTest refuse to go on.
bool network_is_private()
{
    std::ifstream dev("/proc/net/dev");
    std::string line;
    int interfaces = 0;
    bool only_loopback = true;
    // Two heading lines, then one line per interface: "  name: counters".
    for (int number = 0; std::getline(dev, line); ++number) {
        if (number < 2)
            continue;
        ++interfaces;
        std::string name = line.substr(0, line.find(':'));
        name.erase(0, name.find_first_not_of(' '));
        only_loopback = only_loopback && name == "lo";
    }
    return interfaces == 1 && only_loopback;
}

// The body is the inside of the table, as input_chain or output_chain builds it. If nft rejects
// the script, the rules already in force stay and this throws.
void set_rules(const std::string& body)
{
    // Declaring the table first makes the delete valid when it does not exist
    // yet; nft applies the whole script as one transaction.
    std::string script = std::string("table ") + TABLE + " {}\ndelete table " + TABLE + "\ntable " + TABLE + " {\n"
                         + body + "}\n";
    require_nft(run_nft("-f -", &script, nullptr), "applying:\n" + script);
}

// Works whether or not a table exists, so FaultTest can call it after a case that has already
// removed its rules.
void clear_rules()
{
    std::string script = std::string("table ") + TABLE + " {}\ndelete table " + TABLE + "\n";
    require_nft(run_nft("-f -", &script, nullptr), "removing the fault table");
}

// Counters come before the chain because the rules refer to them by name. A rule with a counter
// but no verdict only counts, and the datagram goes on to the next rule; what no rule drops is
// accepted.
std::string input_chain(const std::string& rules, const std::string& counters)
{
    return counters + "chain input {\ntype filter hook input priority filter; policy accept;\n" + rules + "}\n";
}

std::string output_chain(const std::string& rules, const std::string& counters)
{
    return counters + "chain output {\ntype filter hook output priority filter; policy accept;\n" + rules + "}\n";
}

std::string random_loss(int percent, const std::string& extra_rules, const std::string& extra_counters)
{
    return random_loss_each_way(percent, percent, extra_rules, extra_counters);
}

std::string random_loss_each_way(int to_server_percent, int to_client_percent, const std::string& extra_rules,
                                 const std::string& extra_counters)
{
    const std::string port = std::to_string(SERVER_PORT);
    // The generator yields 0 to 99, so "< 20" holds for 20 values in 100; 0 never drops and 100
    // drops every datagram.
    auto chance = [](int percent) { return "numgen random mod 100 < " + std::to_string(percent); };
    std::string counters = extra_counters;
    for (const char* name : {TO_SERVER_SEEN, TO_SERVER_DROPPED, TO_CLIENT_SEEN, TO_CLIENT_DROPPED})
        counters += std::string("counter ") + name + " {}\n";
    // Each "seen" rule stands before its dropping rule, so seen includes the dropped ones: 1000
    // seen and 200 dropped means 800 passed. A drop ends the chain, so extra_rules meet only the
    // survivors.
    return input_chain("udp dport " + port + " counter name " + TO_SERVER_SEEN + "\n"
                       "udp dport " + port + " " + chance(to_server_percent) + " counter name " + TO_SERVER_DROPPED
                           + " drop\n"
                       "udp sport " + port + " counter name " + TO_CLIENT_SEEN + "\n"
                       "udp sport " + port + " " + chance(to_client_percent) + " counter name " + TO_CLIENT_DROPPED
                           + " drop\n"
                           + extra_rules,
                       counters);
}

long counter_packets(const std::string& name)
{
    std::string listing;
    require_nft(run_nft(std::string("list counter ") + TABLE + " " + name, nullptr, &listing),
                "reading counter " + name);
    std::size_t at = listing.find("packets ");
    if (at == std::string::npos)
        throw std::runtime_error("no packet count for counter " + name + " in: " + listing);
    // In a listing with "packets 12 bytes 3456", the conversion starts at the 12 and stops at the
    // space after it.
    return std::strtol(listing.c_str() + at + std::strlen("packets "), nullptr, 10);
}

// Looks at least once, even with zero seconds, and once more after the deadline for packets
// counted during the last sleep. An unknown counter throws at once instead of being waited for.
bool wait_for_counter(const std::string& name, long count, double seconds)
{
    timespec start = harness::now();
    do {
        if (counter_packets(name) >= count)
            return true;
        usleep(POLL_INTERVAL_US);
    } while (harness::seconds_since(start) < seconds);
    return counter_packets(name) >= count;
}

// Expects the listening line, then rounds of a quiet line followed by either a missing count with
// its empty line or the completion line. A client that reported 1024 missing and then completed
// gives rounds 2 and missing {1024}. Output that stops after a whole round or a quiet line is well
// formed but not complete.
client_transcript read_client_transcript(const std::string& output, int quiet_seconds)
{
    client_transcript t;
    bool unterminated = false;
    std::vector<std::string> lines = split_lines(output, &unterminated);
    std::string quiet = expected::quiet(quiet_seconds);
    // split_lines removes newlines, so the expected line must lose its own before the comparison.
    quiet.pop_back();
    std::size_t i = 0;
    // Rounds and counts read before the failure stay in the returned transcript.
    auto fail = [&](const std::string& why) {
        t.problem = why + " at line " + std::to_string(i + 1);
        return t;
    };
    if (unterminated)
        return fail("unterminated last line");
    // The empty check must come first, as it keeps lines[i++] from reading past the end.
    if (lines.empty() || lines[i++] + "\n" != expected::LISTENING)
        return fail("no \"Listening for file chunks...\"");
    while (i < lines.size()) {
        if (lines[i++] != quiet)
            return fail("expected \"" + quiet + "\"");
        ++t.rounds;
        if (i == lines.size())
            break;  // still running: its decision is not printed yet
        if (lines[i] + "\n" == expected::COMPLETE) {
            t.complete = true;
            if (++i != lines.size())
                return fail("lines after \"File transfer complete!\"");
            break;
        }
        int count = 0;
        if (!parse_missing_line(lines[i++], &count) || count < 1 || count > CHUNK_COUNT)
            return fail("expected \"Total missing chunks: <1 to 1024>, requesting retransmission...\"");
        t.missing.push_back(count);
        if (i == lines.size() || lines[i++] != "")
            return fail("no empty line after the missing count");
    }
    t.well_formed = true;
    return t;
}

// Counts both kinds of request but does not keep their order. Start-up lines alone are well
// formed, with no requests.
server_transcript read_server_transcript(const std::string& output)
{
    server_transcript t;
    if (output.compare(0, expected::SERVER_SETUP.size(), expected::SERVER_SETUP) != 0) {
        t.problem = "no start-up lines";
        return t;
    }
    bool unterminated = false;
    std::vector<std::string> lines = split_lines(output.substr(expected::SERVER_SETUP.size()), &unterminated);
    if (unterminated) {
        t.problem = "unterminated last line";
        return t;
    }
    for (const std::string& line : lines) {
        if (line + "\n" == expected::INITIAL) {
            ++t.initial_requests;
        } else if (line + "\n" == expected::RETRANSMIT) {
            ++t.retransmit_requests;
        } else {
            t.problem = "unexpected line \"" + line + "\"";
            return t;
        }
    }
    t.well_formed = true;
    return t;
}

// Joins two views of /proc by inode: the process's descriptors name its sockets, and the UDP table
// gives each socket's port. The first match in table order wins; -1 means none matched.
int udp_port_of(pid_t pid)
{
    std::vector<unsigned long> inodes = socket_inodes(pid);
    std::ifstream table("/proc/net/udp");
    std::string line;
    while (std::getline(table, line)) {
        harness::udp_socket_state socket{};
        if (!harness::parse_proc_net_udp_line(line, socket))
            continue;
        for (unsigned long held : inodes)
            if (held == socket.inode)
                return socket.local_port;
    }
    return -1;
}

// Polls because a program just started may not have bound its socket yet; returns -1 when the time
// runs out.
int wait_for_udp_port(pid_t pid, double seconds)
{
    timespec start = harness::now();
    int port;
    while ((port = udp_port_of(pid)) < 0 && harness::seconds_since(start) < seconds)
        usleep(POLL_INTERVAL_US);
    return port;
}

long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // strtol skips the blanks after the label and stops before the unit. The result is -1 when the
    // file or the line is absent.
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The deadline counts from start, not from this call, so time already spent in between is included
// and a past deadline returns at once. start must come from the monotonic clock.
void sleep_until(const timespec& start, double deadline_seconds)
{
    timespec wake = start;
    long long ns = static_cast<long long>(deadline_seconds * 1e9);
    wake.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    wake.tv_nsec += static_cast<long>(ns % 1000000000LL);
    // From a start at 0.7 s past a second, 2.5 s adds 2 s and 500000000 ns; the sum of 1200000000
    // ns carries one second and leaves 200000000, as clock_nanosleep rejects a larger nanosecond
    // part.
    if (wake.tv_nsec >= 1000000000L) {
        wake.tv_sec += 1;
        wake.tv_nsec -= 1000000000L;
    }
    // The wake time is absolute, so a sleep cut short by a signal is simply repeated without
    // working out what is left.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
}

}  // namespace fault
