// SPDX-License-Identifier: MIT
#include "packet_capture.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "fault_support.h"


namespace capture {

namespace {

// The offload header a packet socket puts before each frame when asked
// with PACKET_VNET_HDR (struct virtio_net_hdr, whose system header does not
// compile as C++).
struct offload_header {
    // Only gso_type and gso_size are read here. The other fields keep gso_size at offset 4 and the
    // Ethernet header 10 bytes into the frame.
    std::uint8_t flags;
    std::uint8_t gso_type;
    std::uint16_t header_length;
    std::uint16_t gso_size;
    std::uint16_t checksum_start;
    std::uint16_t checksum_offset;
};
static_assert(sizeof(offload_header) == 10, "the kernel's offload header is 10 bytes");

constexpr std::uint8_t GSO_NONE = 0;
constexpr std::uint8_t GSO_UDP_L4 = 5;
constexpr std::size_t ETHERNET_HEADER = 14;  // loopback frames carry a zeroed one

// Room for the largest IP packet and the headers before it.
constexpr std::size_t FRAME_CAPACITY = sizeof(offload_header) + ETHERNET_HEADER + 65535;

// How long a recording waits for a datagram it still expects.
constexpr int PATIENCE_MS = 10000;

// Room for every packet of several answers on both sides of loopback, so
// that the reader may fall behind.
constexpr int RECORDING_QUEUE_BYTES = 64 * 1024 * 1024;

// Reads errno, so call it straight after the failed call, before anything can overwrite it. Checks
// that leave no errno throw by themselves.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("packet capture: " + what + ": " + std::strerror(errno));
}

// Copies the two bytes because p may be unaligned; 08 00 comes back as 0x0800. It checks no
// length, so the caller must.
std::uint16_t read_u16(const unsigned char* p)
{
    std::uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return ntohs(v);
}

// Has the kernel queue only outgoing IPv4 UDP packets from source_port, so
// that loopback's second copy of each packet, on its way in, and all other
// traffic take no room in the recording's queue.
void keep_only_outgoing_udp_from(int fd, int source_port)
{
    // A negative offset, made unsigned to fit the instruction: the kernel then loads the packet's
    // type, not bytes of the frame.
    constexpr std::uint32_t PACKET_TYPE = static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE);
    // Offsets here count from the Ethernet header, without the offload header. A jump gives the
    // number of instructions to skip, so each mismatch must land on the last one, which keeps
    // nothing: from the second instruction, 8 skipped leads to the eleventh. Adding or removing an
    // instruction means recounting the jumps across it. With a 20-byte IP header the port is read
    // at 14 + 20 = 34.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, PACKET_TYPE),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 8),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),  // ethertype
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 6),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, ETHERNET_HEADER + 9),  // IP protocol
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 4),
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, ETHERNET_HEADER),  // IP header length
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, ETHERNET_HEADER),  // UDP source port
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(source_port), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof(filter)) != 0)
        fail("SO_ATTACH_FILTER");
}

}  // namespace

// The setting belongs to the device and would outlast the test, hence the check for a private
// namespace first. A missing ip command also gives a nonzero status and throws.
void keep_offload_packets_whole()
{
    if (!fault::network_is_private())
        throw std::runtime_error("refusing to change loopback outside a private network namespace");
    // 65535 is the kernel's own limit on segments per packet.
    if (std::system("ip link set dev lo gso_max_segs 65535") != 0)
        throw std::runtime_error("cannot set lo gso_max_segs 65535 (ip link)");
}

// Call it before the first request goes out, since packets sent earlier are not recorded. The
// caller owns the returned descriptor and closes it with stop_recording.
recording start_recording(int source_port)
{
    recording r;
    r.source_port = source_port;
    // SOCK_RAW keeps the Ethernet header, which the filter and take_frame count in their offsets.
    // ETH_P_ALL is needed because a packet socket for a single protocol is not shown outgoing
    // packets.
    r.fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (r.fd < 0)
        fail("socket(AF_PACKET)");
    int one = 1;
    int queue = RECORDING_QUEUE_BYTES;
    if (setsockopt(r.fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)) != 0)
        fail("PACKET_VNET_HDR");
    if (setsockopt(r.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one)) != 0)
        fail("SO_TIMESTAMPNS");
    // Beyond the system's limit only with the host's privilege; in a user
    // namespace the limit holds, and a recording that overflows it says so
    // through recording_drops.
    if (setsockopt(r.fd, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof(queue)) != 0
        && setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof(queue)) != 0)
        fail("SO_RCVBUF");
    keep_only_outgoing_udp_from(r.fd, source_port);
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_ALL);
    // if_nametoindex gives 0 for an unknown name, and bind would take 0 as every interface, so 0
    // has to fail below.
    link.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (link.sll_ifindex == 0 || bind(r.fd, reinterpret_cast<sockaddr*>(&link), sizeof(link)) != 0)
        fail("bind to lo");
    recording_drops(r);  // start counting from here
    return r;
}

// Setting fd to -1 makes a second call harmless. The datagrams already taken stay in the
// recording.
void stop_recording(recording& r)
{
    if (r.fd >= 0)
        close(r.fd);
    r.fd = -1;
}

namespace {

// Adds the datagrams of one outgoing frame, when it is an IPv4 UDP packet
// from the recorded port.
void take_frame(recording& r, const unsigned char* frame, std::size_t length, double time)
{
    // At least 10 + 14 + 20 = 44 bytes, so that the reads at fixed offsets below stay inside the
    // frame.
    if (length < sizeof(offload_header) + ETHERNET_HEADER + sizeof(iphdr))
        return;
    offload_header offload;
    std::memcpy(&offload, frame, sizeof(offload));
    const unsigned char* ethernet = frame + sizeof(offload_header);
    // The filter tests this too, but the socket can queue packets from its creation until the
    // filter is attached, so type, protocol and port are tested again here.
    if (read_u16(ethernet + 12) != ETH_P_IP)
        return;
    const unsigned char* ip = ethernet + ETHERNET_HEADER;
    const std::size_t ip_available = length - sizeof(offload_header) - ETHERNET_HEADER;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    const std::size_t ip_header = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
    if (ip[9] != IPPROTO_UDP || ip_header < sizeof(iphdr) || ip_available < ip_header + sizeof(udphdr))
        return;
    const unsigned char* udp = ip + ip_header;
    if (read_u16(udp) != r.source_port)
        return;
    const std::size_t ip_length = read_u16(ip + 2);
    // The mask takes the more-fragments bit and the fragment offset but leaves out don't-fragment:
    // 0x4000 passes, 0x2000 throws.
    if ((read_u16(ip + 6) & 0x3fff) != 0)
        throw std::runtime_error("packet capture: a fragmented datagram from the recorded port");
    // The second test also keeps the subtraction for payload_length from wrapping below zero.
    if (ip_length > ip_available || ip_length < ip_header + sizeof(udphdr))
        throw std::runtime_error("packet capture: a packet shorter than its IP length");
    const unsigned char* payload = udp + sizeof(udphdr);
    const std::size_t payload_length = ip_length - ip_header - sizeof(udphdr);
    std::size_t piece = payload_length;
    // A segmentation offload packet is recorded before it is split, so it is cut here into the
    // datagrams a receiver would get. A segment size of 0 would keep the loop below from ever
    // advancing.
    if (offload.gso_type == GSO_UDP_L4) {
        piece = offload.gso_size;
        if (piece == 0)
            throw std::runtime_error("packet capture: an offload packet with segment size 0");
    } else if (offload.gso_type != GSO_NONE) {
        throw std::runtime_error("packet capture: unexpected offload type " + std::to_string(offload.gso_type));
    }
    const int destination_port = read_u16(udp + 2);
    const std::size_t first = r.datagrams.size();
    std::size_t at = 0;
    // The body runs at least once, so an empty datagram is recorded too. A payload of 2500 bytes
    // in pieces of 1028 gives 1028, 1028 and 444.
    do {
        std::size_t n = payload_length - at < piece ? payload_length - at : piece;
        datagram d;
        d.payload.assign(payload + at, payload + at + n);
        d.destination_port = destination_port;
        // Datagrams of one offload packet share its time stamp, so the gaps between them are zero.
        d.time = time;
        r.datagrams.push_back(std::move(d));
        at += n;
    } while (at < payload_length);
    // Known only once the payload is cut up, so it is written back to each datagram afterwards. An
    // offload packet holding a single datagram does not count in offload_packets.
    const int carried = static_cast<int>(r.datagrams.size() - first);
    for (std::size_t i = first; i < r.datagrams.size(); ++i)
        r.datagrams[i].packet_datagrams = carried;
    if (carried > 1)
        ++r.offload_packets;
}

}  // namespace

// expected is the total in r.datagrams, including what earlier calls left there, not the number
// still to come. Once it is reached, reading goes on until idle_ms pass without a packet, so
// surplus datagrams are caught. Running out of patience returns quietly with fewer, so callers
// must check the count.
void read_recorded(recording& r, std::size_t expected, int idle_ms)
{
    // Static to keep over 64 KiB off the stack; calls therefore share it and must not overlap in
    // two threads.
    static unsigned char frame[FRAME_CAPACITY];
    bool read_one = false;
    for (;;) {
        // Sleeps only when the queue is empty, so a backlog is drained without pauses. The first
        // packet of a call is waited for without this delay, and the pauses end once expected is
        // reached.
        if (r.batch_ms > 0 && read_one && r.datagrams.size() < expected) {
            pollfd queued{r.fd, POLLIN, 0};
            if (poll(&queued, 1, 0) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(r.batch_ms));
        }
        pollfd ready{r.fd, POLLIN, 0};
        // The wait starts anew for each packet, so it limits a silence, not the whole call.
        int wait_ms = r.datagrams.size() < expected ? PATIENCE_MS : idle_ms;
        int n = poll(&ready, 1, wait_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("poll");
        if (n == 0)
            return;
        sockaddr_ll from{};
        iovec part{frame, sizeof(frame)};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
        // Built afresh for each packet because recvmsg overwrites its lengths and flags.
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof(from);
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        // MSG_TRUNC returns the frame's full length even when it did not fit, which lets the next
        // check notice.
        ssize_t length = recvmsg(r.fd, &message, MSG_TRUNC);
        if (length < 0)
            fail("recvmsg");
        read_one = true;
        if (static_cast<std::size_t>(length) > sizeof(frame) || (message.msg_flags & MSG_TRUNC) != 0)
            throw std::runtime_error("packet capture: a frame larger than its buffer");
        if (from.sll_pkttype != PACKET_OUTGOING)
            continue;  // the same packet again, as loopback delivers it
        double time = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp;
                std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
                // For present-day times a double resolves about 0.24 microseconds, far finer than
                // the gaps judged. Zero is left to mean that no stamp was found.
                time = static_cast<double>(stamp.tv_sec) + static_cast<double>(stamp.tv_nsec) / 1e9;
            }
        if (time == 0)
            throw std::runtime_error("packet capture: a packet without its time stamp");
        take_frame(r, frame, static_cast<std::size_t>(length), time);
    }
}

// Reading these statistics resets them in the kernel, so each call gives the drops since the
// previous one, and a second call in a row would hide them.
unsigned recording_drops(const recording& r)
{
    tpacket_stats stats{};
    socklen_t size = sizeof(stats);
    if (getsockopt(r.fd, SOL_PACKET, PACKET_STATISTICS, &stats, &size) != 0)
        fail("PACKET_STATISTICS");
    return stats.tp_drops;
}

std::vector<harness::bytes> payloads_of(const std::vector<datagram>& datagrams)
{
    std::vector<harness::bytes> out;
    for (const datagram& d : datagrams)
        out.push_back(d.payload);
    return out;
}

// Chunks count from 1 and carry up to 1024 bytes: 3 gives "0003" and content bytes 2048 to 3071.
// Numbers must fit four digits, as only four characters are kept.
std::vector<harness::bytes> expected_datagrams(const harness::bytes& content, const std::vector<int>& numbers)
{
    std::vector<harness::bytes> out;
    for (int k : numbers) {
        char header[8];
        std::snprintf(header, sizeof(header), "%04d", k);
        harness::bytes d(header, header + 4);
        std::size_t begin = static_cast<std::size_t>(k - 1) * 1024;
        std::size_t end = begin + 1024 < content.size() ? begin + 1024 : content.size();
        // A chunk that starts at or past the end of content is its header alone.
        if (begin < end)
            d.insert(d.end(), content.begin() + static_cast<long>(begin), content.begin() + static_cast<long>(end));
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<harness::bytes> receive_datagrams(int fd, int idle_ms)
{
    std::vector<harness::bytes> out;
    unsigned char buffer[2048];
    for (;;) {
        ssize_t n = harness::receive(fd, buffer, sizeof(buffer), idle_ms);
        if (n < 0)
            return out;
        // Checked before the bytes are copied, so that a length beyond the buffer never leads to a
        // read past it.
        if (static_cast<std::size_t>(n) > sizeof(buffer))
            throw std::runtime_error("a datagram of " + std::to_string(n) + " bytes");
        out.emplace_back(buffer, buffer + n);
    }
}

namespace {

// Shows the first four bytes, where expected_datagrams puts the chunk number, with ? for
// unprintable ones.
std::string describe(const harness::bytes& d)
{
    std::string header;
    for (std::size_t i = 0; i < d.size() && i < 4; ++i)
        header += d[i] >= 0x20 && d[i] < 0x7f ? static_cast<char>(d[i]) : '?';
    return "\"" + header + "\" (" + std::to_string(d.size()) + " bytes)";
}

}  // namespace

std::string first_difference(const std::vector<harness::bytes>& actual, const std::vector<harness::bytes>& expected)
{
    std::size_t common = actual.size() < expected.size() ? actual.size() : expected.size();
    // Positions count from 0. If 0003 is lost from 0001 to 0004, the message says datagram 2 is
    // "0004", expected "0003". Differing counts are reported alone only when one list is the start
    // of the other.
    for (std::size_t i = 0; i < common; ++i)
        if (actual[i] != expected[i])
            return "datagram " + std::to_string(i) + " is " + describe(actual[i]) + ", expected " + describe(expected[i])
                   + " (of " + std::to_string(actual.size()) + ", expected " + std::to_string(expected.size()) + ")";
    if (actual.size() != expected.size())
        return std::to_string(actual.size()) + " datagrams, expected " + std::to_string(expected.size());
    return "";
}

}  // namespace capture
