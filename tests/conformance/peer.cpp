// SPDX-License-Identifier: MIT
#include "peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "protocol.h"

namespace conform {

namespace {

[[noreturn]] void die(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Room for any datagram, so that an oversized one is seen whole.
constexpr std::size_t RECEIVE_ROOM = 65536;

// Once an answer has begun, a pause this long within it means the rest is
// not coming: a server sends an answer back to back, and even one paced at
// 100 kbit/s in bursts of eight datagrams pauses for less.
constexpr int ANSWER_GAP_MS = 1500;

// How often the scripted server looks at the client's queue, in datagrams,
// and how long it waits in all for the client to drain it before sending on
// regardless.
constexpr int PACE_EVERY = 8;
constexpr double PACE_PATIENCE_SECONDS = 2.0;

}  // namespace

std::vector<bytes> collect_datagrams(int fd, std::size_t expected, int deadline_ms, int idle_ms,
                                     std::vector<sockaddr_in>* sources)
{
    std::vector<bytes> out;
    static unsigned char buffer[RECEIVE_ROOM];
    timespec start = harness::now();
    auto take = [&](int wait_ms) {
        sockaddr_in from{};
        ssize_t n = harness::receive(fd, buffer, sizeof(buffer), wait_ms, &from);
        if (n < 0)
            return false;
        out.emplace_back(buffer, buffer + (static_cast<std::size_t>(n) < sizeof(buffer) ? n : sizeof(buffer)));
        if (sources != nullptr)
            sources->push_back(from);
        return true;
    };
    while (out.size() < expected) {
        int left = deadline_ms - static_cast<int>(harness::seconds_since(start) * 1000);
        if (left <= 0 || !take(out.empty() || left < ANSWER_GAP_MS ? left : ANSWER_GAP_MS))
            break;
    }
    while (take(idle_ms)) {
    }
    return out;
}

std::string exit_text(const harness::program& p)
{
    std::string out = p.exit_status >= 128 ? "was killed by signal " + std::to_string(p.exit_status - 128)
                                           : "exited with status " + std::to_string(p.exit_status);
    std::string err = harness::read_stderr(p);
    return out + (err.empty() ? "" : ", standard error " + show(err));
}

scripted_server open_scripted_server(const std::string& address)
{
    scripted_server s;
    s.fd = harness::udp_socket(SERVER_PORT, address);
    const int on = 1;
    if (setsockopt(s.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0)
        die("setsockopt SO_TIMESTAMPNS");
    return s;
}

double seconds_between(const timespec& from, const timespec& to)
{
    return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

namespace {

// The monotonic time of a moment the kernel stamped on the real-time clock.
timespec monotonic_of(const timespec& stamp)
{
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    const timespec mono = harness::now();
    const long long ago = (static_cast<long long>(real.tv_sec) - stamp.tv_sec) * 1000000000LL + (real.tv_nsec - stamp.tv_nsec);
    long long at = static_cast<long long>(mono.tv_sec) * 1000000000LL + mono.tv_nsec - (ago > 0 ? ago : 0);
    timespec out{};
    out.tv_sec = static_cast<time_t>(at / 1000000000LL);
    out.tv_nsec = static_cast<long>(at % 1000000000LL);
    return out;
}

}  // namespace

bool next_request(scripted_server& s, int timeout_ms, bytes& datagram)
{
    static unsigned char buffer[RECEIVE_ROOM];
    pollfd ready{s.fd, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0)
        return false;
    sockaddr_in from{};
    iovec data{buffer, sizeof(buffer)};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(s.fd, &message, MSG_TRUNC);
    if (n < 0)
        return false;
    s.arrived = harness::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
            s.arrived = monotonic_of(stamp);
        }
    datagram.assign(buffer, buffer + (static_cast<std::size_t>(n) < sizeof(buffer) ? n : sizeof(buffer)));
    s.client = from;
    s.client_known = true;
    return true;
}

namespace {

// Waits while the client's socket holds more than the limit, for at most
// the patience left; a client that stops reading is sent to regardless.
void wait_for_room(const scripted_server& s, double& patience)
{
    udp_socket_state state{};
    int port = ntohs(s.client.sin_port);
    timespec start = harness::now();
    while (udp_socket_on_port(port, state) && state.receive_queue > s.queue_limit
           && harness::seconds_since(start) < patience)
        usleep(200);
    patience -= harness::seconds_since(start);
}

}  // namespace

void send_raw(scripted_server& s, const bytes& datagram)
{
    if (!s.client_known)
        throw std::runtime_error("no datagram from the client yet: its address is unknown");
    double patience = PACE_PATIENCE_SECONDS;
    wait_for_room(s, patience);
    ssize_t sent = sendto(s.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&s.client),
                          sizeof(s.client));
    if (sent != static_cast<ssize_t>(datagram.size()))
        die("sendto");
}

void send_chunks(scripted_server& s, const bytes& content, const std::vector<int>& numbers)
{
    if (!s.client_known)
        throw std::runtime_error("no datagram from the client yet: its address is unknown");
    double patience = PACE_PATIENCE_SECONDS;
    int since_look = 0;
    for (const auto& c : harness::expected_chunks(content, numbers)) {
        if (++since_look == PACE_EVERY) {
            wait_for_room(s, patience);
            since_look = 0;
        }
        bytes d = wire_datagram(c);
        ssize_t sent = sendto(s.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&s.client),
                              sizeof(s.client));
        if (sent != static_cast<ssize_t>(d.size()))
            die("sendto");
    }
}

long client_drops(const scripted_server& s)
{
    udp_socket_state state{};
    if (!s.client_known || !udp_socket_on_port(ntohs(s.client.sin_port), state))
        return -1;
    return state.drops;
}

}  // namespace conform
