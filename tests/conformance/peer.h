// SPDX-License-Identifier: MIT
// The scripted peers' I/O beyond the test harness: answers collected as raw
// datagrams (so that a header such as " 001" or a datagram cut short is seen
// as it was sent), a look at a socket's receive queue in this network's
// /proc/net/udp, and a scripted server that paces its chunks by that queue.
#pragma once

#include <netinet/in.h>
#include <time.h>

#include <string>
#include <vector>

#include "kit.h"

namespace conform {

// Receives up to expected datagrams: the first within deadline_ms, each
// later one within a short gap of the one before; then goes on until none
// comes for idle_ms, so that a datagram too many is in the result too.
// Where each came from goes into sources, when given.
std::vector<bytes> collect_datagrams(int fd, std::size_t expected, int deadline_ms, int idle_ms,
                                     std::vector<sockaddr_in>* sources = nullptr);

using harness::udp_socket_on_port;

// How a program under test ended, with what it wrote on standard error:
// "exited with status 1, standard error \"...\"".
std::string exit_text(const harness::program& p);


// The kit's server side towards a client under test: its socket on the
// server's address and port, and the client's address once its first
// datagram came.
struct scripted_server {
    int fd = -1;
    sockaddr_in client{};
    bool client_known = false;
    // When the client's last datagram reached the socket: the kernel's time
    // stamp on the monotonic clock, so that a kit scheduled late does not
    // take a request for an early one.
    timespec arrived{};
    // Sends with every datagram are paced by the client's receive queue,
    // which never holds more than this many bytes from the kit.
    long queue_limit = 96 * 1024;
    // How late the kit itself ran since begin_timing: the worst overrun, in
    // seconds, of its short waits and of its sends.
    double late = 0;
};

// Starts a timed interval: what the kit ran late before it does not count.
inline void begin_timing(scripted_server& s) { s.late = 0; }


// Opens the scripted server's socket on address:SERVER_PORT.
scripted_server open_scripted_server(const std::string& address);
// Waits at most timeout_ms for the next datagram the client sends and
// learns the client's address from it. False on timeout.
bool next_request(scripted_server& s, int timeout_ms, bytes& datagram);
// Sends one datagram to the client as it is, paced.
void send_raw(scripted_server& s, const bytes& datagram);
// Sends chunk datagrams for these numbers from content, in this order,
// paced.
void send_chunks(scripted_server& s, const bytes& content, const std::vector<int>& numbers);
// Datagrams the client's socket has dropped so far, or -1 when unknown.
long client_drops(const scripted_server& s);
// Seconds from one moment to a later one.
double seconds_between(const timespec& from, const timespec& to);

// Waits for fd to be readable for at most timeout_ms, in short slices, and
// raises late to the worst overrun of a slice: how late this process was
// woken. True when fd is readable.
bool wait_readable(int fd, int timeout_ms, double& late);

// The client's requests where nothing listens on the server's port: a raw
// socket sees a copy of each UDP datagram to address:SERVER_PORT while the
// system answers it "port unreachable".
struct request_tap {
    int fd = -1;
    sockaddr_in to{};
    double late = 0;
};
request_tap open_request_tap(const std::string& address);
// The next datagram to the tapped address and port within timeout_ms: its
// payload and when it arrived (the kernel's stamp, monotonic clock).
bool next_tapped(request_tap& t, int timeout_ms, bytes& payload, timespec& arrived);

// Where a program sends when not to the kit: with a route for every address
// through this network's loopback, a packet socket there sees each UDP
// datagram that leaves. open_send_tap adds the route and opens the socket
// (throws on failure); next_sent_to gives the next datagram's destination.
int open_send_tap();
bool next_sent_to(int fd, int timeout_ms, sockaddr_in& to);
void close_send_tap(int fd);

// A link slower than the server: a veth pair from this network to a second
// one of the kit's, whose end here sends through a token-bucket queue at
// rate_kbit. The queue holds more than any socket's send buffer, so a
// server that waits for room loses nothing; one that goes on when its
// socket is full loses chunks, as on a real bottleneck.
struct slow_link {
    int here = -1;  // this network
    int far = -1;   // the network at the far end
};
inline const char SLOW_LINK_NEAR_ADDRESS[] = "10.60.19.1";
inline const char SLOW_LINK_FAR_ADDRESS[] = "10.60.19.2";
// Throws with what failed.
slow_link make_slow_link(int rate_kbit);
// A UDP socket in the far network on SLOW_LINK_FAR_ADDRESS, any port.
int far_socket(const slow_link& link);
void close_slow_link(slow_link& link);

}  // namespace conform
