// SPDX-License-Identifier: MIT
// The server's reading of a request's addresses, on control data built by
// hand as the kernel lays it out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "requester.h"

namespace {

in_addr address(const char* text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
    return a;
}

// Room for a socket option the server does not ask for, then IP_PKTINFO.
struct received_control {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
};

// Lays out control data as a receive would: optionally a TTL option first,
// then the packet information with the given destination and local address.
void lay_out(received_control& c, bool ttl_first, const char* header_destination, const char* local_address)
{
    c.message.msg_control = c.bytes;
    c.message.msg_controllen = sizeof(c.bytes);
    cmsghdr* at = CMSG_FIRSTHDR(&c.message);
    if (ttl_first) {
        at->cmsg_level = IPPROTO_IP;
        at->cmsg_type = IP_TTL;
        at->cmsg_len = CMSG_LEN(sizeof(int));
        const int ttl = 64;
        std::memcpy(CMSG_DATA(at), &ttl, sizeof(ttl));
        at = CMSG_NXTHDR(&c.message, at);
    } else {
        c.message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    }
    in_pktinfo info{};
    info.ipi_ifindex = 1;
    info.ipi_addr = address(header_destination);
    info.ipi_spec_dst = address(local_address);
    at->cmsg_level = IPPROTO_IP;
    at->cmsg_type = IP_PKTINFO;
    at->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    std::memcpy(CMSG_DATA(at), &info, sizeof(info));
}

// The answer leaves from the local address the kernel names for the
// request: for a request to one of the host's addresses, that address; for
// one to a broadcast address, the address the kernel would answer from.
TEST(Requester, AnswerLeavesFromTheLocalAddressTheRequestReached)
{
    struct row {
        bool ttl_first;
        const char* header_destination;
        const char* local_address;
    };
    const row rows[] = {
        {false, "192.0.2.1", "192.0.2.1"},
        {true, "127.0.0.1", "127.0.0.1"},
        {false, "192.0.2.255", "192.0.2.1"},
    };
    for (const row& r : rows) {
        received_control c;
        lay_out(c, r.ttl_first, r.header_destination, r.local_address);
        EXPECT_EQ(request_destination(&c.message).s_addr, address(r.local_address).s_addr) << r.header_destination;
    }
}

// Without the packet information the choice is left to the kernel.
TEST(Requester, NoPacketInformationLeavesTheSourceToTheKernel)
{
    msghdr message{};
    EXPECT_EQ(request_destination(&message).s_addr, htonl(INADDR_ANY));
}

}  // namespace
