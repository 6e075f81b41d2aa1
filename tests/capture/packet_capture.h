// SPDX-License-Identifier: MIT
// What the server puts on the wire, read by a packet socket on the loopback
// interface of the test's own network namespace.
//
// Loopback takes segmentation offload packets as they are: a UDP_SEGMENT
// send shows up as one large packet, cut into datagrams only on receipt. The
// capture therefore asks for each packet's offload header (PACKET_VNET_HDR)
// and cuts such a packet into its datagrams the way the stack does: pieces
// of the segment size, the last one possibly shorter. Every datagram keeps
// the number of datagrams its packet carried, so a test sees which path
// sent it. (A receiving socket gets the same datagrams; the tests check
// that too.)
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "harness.h"

namespace capture {

// The test namespaces have loopback cut offload packets into datagrams
// before they leave (see harness.cpp). This undoes that for the test's own
// namespace, so that a recording shows which datagrams went out together.
// Throws when the network is not a private one or the setting fails.
void keep_offload_packets_whole();

struct datagram {
    harness::bytes payload;    // the UDP payload: header and chunk bytes
    int destination_port = 0;
    double time = 0;           // seconds (CLOCK_REALTIME) the packet left
    int packet_datagrams = 1;  // datagrams in the packet that carried it
};

struct recording {
    int fd = -1;
    int source_port = 0;
    // While more datagrams are expected, how long read_recorded sleeps each
    // time it has emptied the queue; 0: it wakes for every packet. A paced
    // answer trickles in for half a second, and a reader woken for each of
    // its packets competes with the server for the CPU; the time stamps are
    // the kernel's, whenever they are read.
    int batch_ms = 0;
    int offload_packets = 0;  // packets that carried more than one datagram
    std::vector<datagram> datagrams;  // in the order they left
};

// Starts recording every IPv4 UDP packet that leaves "lo" from source_port.
// Start it before the traffic. Throws when the packet socket cannot be had.
recording start_recording(int source_port);
void stop_recording(recording& r);

// Reads recorded packets until `expected` datagrams are in and idle_ms more
// pass without a packet, or until idle_ms pass without one (taking them
// every batch_ms while fewer are in).
void read_recorded(recording& r, std::size_t expected, int idle_ms);

// Packets the kernel could not queue for the recording (a complete recording
// has none). Counts since the last call.
unsigned recording_drops(const recording& r);

// The datagrams' payloads, in order.
std::vector<harness::bytes> payloads_of(const std::vector<datagram>& datagrams);

// What one sendto per chunk sends for content: for each chunk number k, the
// header "%04d" and the file's bytes from (k-1)*1024, at most 1024 of them.
std::vector<harness::bytes> expected_datagrams(const harness::bytes& content, const std::vector<int>& numbers);

// Every datagram that arrives on socket fd until none arrives for idle_ms.
std::vector<harness::bytes> receive_datagrams(int fd, int idle_ms);

// The first difference between two datagram sequences, for a failure
// message; empty when they are equal.
std::string first_difference(const std::vector<harness::bytes>& actual, const std::vector<harness::bytes>& expected);

}  // namespace capture
