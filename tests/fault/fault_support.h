// SPDX-License-Identifier: MIT
// Shared steps of the fault tests: nftables rules in the test process's own
// network namespace, readings of the programs' status lines, and what /proc
// tells about a running program (its UDP port, its resident memory).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace fault {

// Whether this process's network namespace has no interface but loopback.
// Rules are installed only there: on a shared host network they would drop
// other programs' traffic.
bool network_is_private();

// Replaces the table "inet fault" with one whose body (named counters and
// chains, as nft writes them between "table inet fault {" and "}") is given,
// in one atomic `nft -f -` run. Throws when nft rejects it.
void set_rules(const std::string& body);

// Removes the table "inet fault", if present, so all traffic passes again.
void clear_rules();

// A body with one chain on the input hook holding the given rules; every
// datagram on loopback passes that hook once.
std::string input_chain(const std::string& rules, const std::string& counters = "");

// A body with one chain on the output hook holding the given rules: every
// datagram a program here sends passes it once, before it is queued.
std::string output_chain(const std::string& rules, const std::string& counters = "");

// Named counters of the loss rules below.
inline constexpr char TO_SERVER_SEEN[] = "to_server_seen";
inline constexpr char TO_SERVER_DROPPED[] = "to_server_dropped";
inline constexpr char TO_CLIENT_SEEN[] = "to_client_seen";
inline constexpr char TO_CLIENT_DROPPED[] = "to_client_dropped";

// A body that drops each datagram to or from the server's port at random
// with the given probability, independently in each direction, counting
// what each direction saw and dropped. Extra rules (and the counters they
// name) follow in the same chain.
std::string random_loss(int percent, const std::string& extra_rules = "", const std::string& extra_counters = "");
// The same with a rate of its own for each direction.
std::string random_loss_each_way(int to_server_percent, int to_client_percent, const std::string& extra_rules = "",
                                 const std::string& extra_counters = "");

// Packets counted so far by a named counter of the fault table. Throws when
// the counter cannot be read.
long counter_packets(const std::string& name);

// Waits until the named counter reaches at least count. False on timeout.
bool wait_for_counter(const std::string& name, long count, double seconds);

// The client's standard output, read line by line.
struct client_transcript {
    bool well_formed = false;  // only the client's own lines, in their order
    std::string problem;       // what was wrong, when not well formed
    int rounds = 0;            // quiet periods ("No messages received ...")
    std::vector<int> missing;  // "Total missing chunks: N" of each round that asked again
    bool complete = false;     // ends with "File transfer complete!"
};

client_transcript read_client_transcript(const std::string& output, int quiet_seconds);

// The server's standard output: the start-up lines, then one line per
// request served.
struct server_transcript {
    bool well_formed = false;
    std::string problem;
    int initial_requests = 0;
    int retransmit_requests = 0;
};

server_transcript read_server_transcript(const std::string& output);

// The port of the first IPv4 UDP socket held by process pid, looked up in
// this namespace's socket table (/proc/net/udp) by the socket's inode; -1
// when it holds none. (Test sockets are close-on-exec, so every socket a
// program under test holds is its own.)
int udp_port_of(pid_t pid);

// Waits until process pid holds a UDP socket and returns its port; -1 on
// timeout.
int wait_for_udp_port(pid_t pid, double seconds);

// VmRSS of process pid in KiB; -1 when it cannot be read.
long resident_kib(pid_t pid);

// Sleeps until deadline_seconds after start. For scenario timing only (how
// long an outage lasts), never in place of waiting for a condition.
void sleep_until(const struct timespec& start, double deadline_seconds);

}  // namespace fault
