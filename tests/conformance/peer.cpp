// SPDX-License-Identifier: MIT
#include "peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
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

// Reads errno as it stands, so call it straight after the failed system call, before anything else
// can overwrite the value.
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
// One send_chunks call spends this allowance across all its looks together, while send_raw starts
// with the full amount for each datagram.
constexpr double PACE_PATIENCE_SECONDS = 2.0;

// The slices the kit waits in, so that it sees how late it is woken.
constexpr int SLICE_MS = 10;
// A send that takes longer than this means the kit lost the processor
// meanwhile.
constexpr double SEND_LATE_SECONDS = 0.005;

}  // namespace

// Runs in two phases that share one receive step: first up to the expected count under the overall
// deadline, then a drain for surplus datagrams. With expected 0 only the drain runs. The result
// may be shorter or longer than expected, and the caller has to compare.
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
        // The length is capped at the buffer's size, so the copy stays in bounds even if a larger
        // length is reported.
        out.emplace_back(buffer, buffer + (static_cast<std::size_t>(n) < sizeof(buffer) ? n : sizeof(buffer)));
        // Pushed together with the datagram, so that sources[i] belongs to out[i], provided the
        // caller passed an empty vector.
        if (sources != nullptr)
            sources->push_back(from);
        return true;
    };
    while (out.size() < expected) {
        int left = deadline_ms - static_cast<int>(harness::seconds_since(start) * 1000);
        // The wait is the smaller of the time left and the gap, except that the first datagram may
        // take all the time left. With a deadline of 10000 ms and some datagrams in, 200 ms
        // elapsed gives a wait of 1500 ms, and 9000 ms elapsed gives 1000 ms.
        if (left <= 0 || !take(out.empty() || left < ANSWER_GAP_MS ? left : ANSWER_GAP_MS))
            break;
    }
    // The deadline does not limit this drain: each arrival starts a new idle_ms wait, so it ends
    // only at a pause that long or a failed receive.
    while (take(idle_ms)) {
    }
    return out;
}

std::string exit_text(const harness::program& p)
{
    // Statuses from 128 up are read as 128 plus a signal number: 139 becomes "was killed by signal
    // 11", while 1 stays "exited with status 1".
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
    // Asks the kernel to attach its arrival time to each datagram. Without this option
    // stamped_arrival would find no stamp and fall back to the time of reading.
    if (setsockopt(s.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0)
        die("setsockopt SO_TIMESTAMPNS");
    return s;
}

double seconds_between(const timespec& from, const timespec& to)
{
    // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s is 1 - 0.8 = 0.2
    // s.
    return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

namespace {

// The monotonic time of a moment the kernel stamped on the real-time clock.
timespec monotonic_of(const timespec& stamp)
{
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    const timespec mono = harness::now();
    // The age of the stamp, on the real-time clock alone. A stamp of 11.9 s read at 12.1 s gives
    // 1000000000 - 800000000 = 200000000 ns, which is then taken off the monotonic time.
    const long long ago = (static_cast<long long>(real.tv_sec) - stamp.tv_sec) * 1000000000LL + (real.tv_nsec - stamp.tv_nsec);
    // A negative age, as after the real-time clock was set back, counts as zero, so that an
    // arrival never lies later than the monotonic time just read.
    long long at = static_cast<long long>(mono.tv_sec) * 1000000000LL + mono.tv_nsec - (ago > 0 ? ago : 0);
    timespec out{};
    out.tv_sec = static_cast<time_t>(at / 1000000000LL);
    out.tv_nsec = static_cast<long>(at % 1000000000LL);
    return out;
}

// Expects the message as recvmsg left it, since the kernel's control data is walked here. If it
// holds no stamp, the time of this call is the answer.
timespec stamped_arrival(msghdr& message)
{
    timespec arrived = harness::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            // Copied rather than cast, because control data need not be aligned for a timespec.
            std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
            arrived = monotonic_of(stamp);
        }
    return arrived;
}

}  // namespace

bool wait_readable(int fd, int timeout_ms, double& late)
{
    timespec start = harness::now();
    for (;;) {
        double left = timeout_ms / 1000.0 - harness::seconds_since(start);
        // A last part below one slice is rounded up, so that the loop does not spin on zero waits:
        // 3.4 ms left gives 4 ms. Once the time is up the slice is 0, which still polls once, so a
        // timeout of 0 looks at the socket and a datagram that came during a late wake-up is
        // found.
        int slice = left <= 0 ? 0 : left * 1000 < SLICE_MS ? static_cast<int>(left * 1000) + 1 : SLICE_MS;
        timespec before = harness::now();
        pollfd ready{fd, POLLIN, 0};
        int n = poll(&ready, 1, slice);
        // A pending socket error also makes poll return a positive count; the caller's receive
        // then reports it.
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            die("poll");
        double overrun = harness::seconds_since(before) - slice / 1000.0;
        // Only slices that ran their full length count, since one cut short by a signal says
        // nothing about lateness. A 10 ms slice that took 14 ms gives 0.004.
        if (n == 0 && overrun > late)
            late = overrun;
        if (left <= 0)
            return false;
    }
}

// On false, the datagram, the client's address and the arrival time keep their earlier values.
// Each success replaces the address, so later sends go to whoever sent last.
bool next_request(scripted_server& s, int timeout_ms, bytes& datagram)
{
    static unsigned char buffer[RECEIVE_ROOM];
    if (!wait_readable(s.fd, timeout_ms, s.late))
        return false;
    sockaddr_in from{};
    iovec data{buffer, sizeof(buffer)};
    // Aligned for cmsghdr because the CMSG macros read headers directly from this storage.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // With MSG_TRUNC the result is the datagram's real length, even beyond the buffer, which is
    // why the copy below caps it.
    ssize_t n = recvmsg(s.fd, &message, MSG_TRUNC);
    if (n < 0)
        return false;
    s.arrived = stamped_arrival(message);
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
    // The wait also ends when no socket is found on the client's port, as after the client has
    // exited.
    while (udp_socket_on_port(port, state) && state.receive_queue > s.queue_limit
           && harness::seconds_since(start) < patience)
        usleep(200);
    // What was waited is taken off the caller's allowance. It may end slightly below zero, and
    // later calls then do not wait at all.
    patience -= harness::seconds_since(start);
}

// A send that took long means the kit was not running meanwhile: the time
// it takes as the send's moment may be late by as much.
void note_send_time(scripted_server& s, const timespec& before)
{
    double took = harness::seconds_since(before);
    // The whole duration is recorded, not just the part over the threshold: 3 ms is ignored, 8 ms
    // raises late to 0.008 unless it is higher already.
    if (took > SEND_LATE_SECONDS && took > s.late)
        s.late = took;
}

}  // namespace

void send_raw(scripted_server& s, const bytes& datagram)
{
    if (!s.client_known)
        throw std::runtime_error("no datagram from the client yet: its address is unknown");
    double patience = PACE_PATIENCE_SECONDS;
    wait_for_room(s, patience);
    // Taken after the wait for room, so that a slow client is not counted as the kit running late.
    timespec before = harness::now();
    ssize_t sent = sendto(s.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&s.client),
                          sizeof(s.client));
    // A failed send returns -1 and so differs from any size; an empty datagram passes with 0.
    if (sent != static_cast<ssize_t>(datagram.size()))
        die("sendto");
    note_send_time(s, before);
}

void send_chunks(scripted_server& s, const bytes& content, const std::vector<int>& numbers)
{
    if (!s.client_known)
        throw std::runtime_error("no datagram from the client yet: its address is unknown");
    double patience = PACE_PATIENCE_SECONDS;
    int since_look = 0;
    for (const auto& c : harness::expected_chunks(content, numbers)) {
        // The look comes before every eighth datagram: of 20 chunks, before the 8th and the 16th.
        // Looking each time would cost a read of the socket table per chunk.
        if (++since_look == PACE_EVERY) {
            wait_for_room(s, patience);
            since_look = 0;
        }
        bytes d = wire_datagram(c);
        timespec before = harness::now();
        ssize_t sent = sendto(s.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&s.client),
                              sizeof(s.client));
        if (sent != static_cast<ssize_t>(d.size()))
            die("sendto");
        note_send_time(s, before);
    }
}

// The count is read from the socket now on the client's port, so ask while the client still runs;
// once its socket is gone the answer is -1.
long client_drops(const scripted_server& s)
{
    udp_socket_state state{};
    if (!s.client_known || !udp_socket_on_port(ntohs(s.client.sin_port), state))
        return -1;
    return state.drops;
}

request_tap open_request_tap(const std::string& address)
{
    request_tap t;
    t.to = harness::ipv4_address(address, SERVER_PORT);
    // A raw UDP socket gets copies of datagrams for other ports and addresses too, so next_tapped
    // filters by the destination kept in t.to. Opening it needs the right to use raw sockets.
    t.fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (t.fd < 0)
        die("socket(SOCK_RAW, IPPROTO_UDP)");
    const int on = 1;
    if (setsockopt(t.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0)
        die("setsockopt SO_TIMESTAMPNS");
    return t;
}

bool next_tapped(request_tap& t, int timeout_ms, bytes& payload, timespec& arrived)
{
    static unsigned char buffer[RECEIVE_ROOM];
    timespec start = harness::now();
    for (;;) {
        // Counted from the start of the call, so datagrams that are skipped use up the timeout
        // instead of renewing it.
        int left = timeout_ms - static_cast<int>(harness::seconds_since(start) * 1000);
        if (left < 0 || !wait_readable(t.fd, left, t.late))
            return false;
        iovec data{buffer, sizeof(buffer)};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(t.fd, &message, 0);
        if (n < 0)
            die("recvmsg on the raw socket");
        // An IPv4 header of its own length, then the UDP header.
        std::size_t length = static_cast<std::size_t>(n);
        if (length < sizeof(iphdr))
            continue;
        iphdr ip{};
        std::memcpy(&ip, buffer, sizeof(ip));
        // The header length field counts 32-bit words: 5 means 20 bytes, so the payload starts at
        // 20 + 8 = 28, and IP options move it further.
        std::size_t header = ip.ihl * 4u;
        if (length < header + sizeof(udphdr))
            continue;
        udphdr udp{};
        std::memcpy(&udp, buffer + header, sizeof(udp));
        // Both sides are in network byte order, so they compare without conversion.
        if (ip.daddr != t.to.sin_addr.s_addr || udp.dest != t.to.sin_port)
            continue;
        arrived = stamped_arrival(message);
        payload.assign(buffer + header + sizeof(udp), buffer + length);
        return true;
    }
}

int open_send_tap()
{
    // With this route a send to an address outside this network goes out through loopback, where
    // the socket can see it, instead of failing as unreachable.
    harness::run_command({"ip", "route", "add", "default", "dev", "lo"});
    // SOCK_DGRAM removes the link-level header, so what next_sent_to reads begins with the IPv4
    // header.
    int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0)
        die("socket(AF_PACKET)");
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_IP);
    where.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) != 0)
        die("bind a packet socket to lo");
    return fd;
}

bool next_sent_to(int fd, int timeout_ms, sockaddr_in& to)
{
    static unsigned char buffer[RECEIVE_ROOM];
    timespec start = harness::now();
    // Needed as an argument only: this lateness is not passed on to the caller.
    double late = 0;
    for (;;) {
        int left = timeout_ms - static_cast<int>(harness::seconds_since(start) * 1000);
        if (left < 0 || !wait_readable(fd, left, late))
            return false;
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0)
            die("recv on the packet socket");
        iphdr ip{};
        if (static_cast<std::size_t>(n) < sizeof(ip))
            continue;
        std::memcpy(&ip, buffer, sizeof(ip));
        udphdr udp{};
        // Unlike the raw UDP socket, the packet socket delivers every IPv4 protocol, so ICMP and
        // the like are passed over here.
        if (ip.protocol != IPPROTO_UDP || static_cast<std::size_t>(n) < ip.ihl * 4u + sizeof(udp))
            continue;
        std::memcpy(&udp, buffer + ip.ihl * 4u, sizeof(udp));
        to = sockaddr_in{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = ip.daddr;
        to.sin_port = udp.dest;
        return true;
    }
}

void close_send_tap(int fd)
{
    // Closed before the route is removed, so that a failing command cannot leave the socket open.
    close(fd);
    try {
        harness::run_command({"ip", "route", "delete", "default", "dev", "lo"});
    } catch (const std::exception&) {
        // Gone with the network anyway.
    }
}

namespace {

// Fixed names allow one slow link per network at a time, and both must stay within the 15
// characters Linux allows for an interface.
constexpr char NEAR_LINK[] = "ugbits-near";
constexpr char FAR_LINK[] = "ugbits-far";

// Moves the calling thread to another network. Sockets stay in the network they were created in,
// which far_socket relies on; commands started afterwards act on the new one.
void enter(int ns, const char* which)
{
    if (setns(ns, CLONE_NEWNET) != 0)
        die(std::string("setns into ") + which);
}

}  // namespace

// The process switches between the two networks as it builds the link, because each ip or tc
// command configures the network it runs in. Only what leaves the near end is slowed. At 40000
// kbit/s, which is 5 MB/s, a full 8 MiB queue takes about 1.7 s to empty.
slow_link make_slow_link(int rate_kbit)
{
    slow_link link;
    link.here = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (link.here < 0)
        die("open /proc/self/ns/net");
    if (unshare(CLONE_NEWNET) != 0)
        die("unshare(CLONE_NEWNET) for the far end of the slow link");
    link.far = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (link.far < 0)
        die("open /proc/self/ns/net");
    try {
        harness::run_command({"ip", "link", "set", "lo", "up"});
        enter(link.here, "the kit's network");
        // Names the far network through this process's own descriptor table. The path uses the
        // process number, so the ip command can open it although the descriptor is closed on exec.
        const std::string far_path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(link.far);
        harness::run_command({"ip", "link", "add", NEAR_LINK, "type", "veth", "peer", "name", FAR_LINK, "netns", far_path});
        harness::run_command({"ip", "address", "add", std::string(SLOW_LINK_NEAR_ADDRESS) + "/24", "dev", NEAR_LINK});
        // The queue holds 8 MiB, more than a socket's send buffer: what a
        // server hands over when the kernel takes it is never dropped here.
        harness::run_command({"tc", "qdisc", "add", "dev", NEAR_LINK, "root", "tbf", "rate",
                              std::to_string(rate_kbit) + "kbit", "burst", "16kb", "limit", "8mb"});
        harness::run_command({"ip", "link", "set", NEAR_LINK, "up"});
        enter(link.far, "the far end's network");
        harness::run_command({"ip", "address", "add", std::string(SLOW_LINK_FAR_ADDRESS) + "/24", "dev", FAR_LINK});
        harness::run_command({"ip", "link", "set", FAR_LINK, "up"});
        enter(link.here, "the kit's network");
    } catch (...) {
        (void)setns(link.here, CLONE_NEWNET);
        // Comes after the return to the kit's network, since the near link can be deleted only
        // from there.
        close_slow_link(link);
        throw;
    }
    return link;
}

// The socket returned keeps working in the far network although the process is back in the kit's
// own. The caller closes it.
int far_socket(const slow_link& link)
{
    enter(link.far, "the far end's network");
    int fd = -1;
    try {
        fd = harness::udp_socket(0, SLOW_LINK_FAR_ADDRESS);
    } catch (...) {
        enter(link.here, "the kit's network");
        throw;
    }
    enter(link.here, "the kit's network");
    return fd;
}

// Call it from the kit's network. Deleting the near end removes its peer as well.
void close_slow_link(slow_link& link)
{
    if (link.here >= 0) {
        try {
            harness::run_command({"ip", "link", "delete", NEAR_LINK});
        } catch (const std::exception&) {
            // Gone with its network anyway.
        }
    }
    if (link.far >= 0)
        close(link.far);
    if (link.here >= 0)
        close(link.here);
    // Marks the link as closed, so that a second call does nothing and cannot close descriptors
    // reused since.
    link.far = link.here = -1;
}

}  // namespace conform
