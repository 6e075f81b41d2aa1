// SPDX-License-Identifier: MIT
// The server's reading of a received request's addresses: whether an answer
// can reach its source, and which local address the answer leaves from.
// Pure, so the tests reach them on plain structures.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

// Whether an answer can reach the source of a request: the kernel refuses
// every send to port 0, so such a request is dropped like any datagram that
// is not a request.
inline bool answerable(const sockaddr_in& requester_addr) { return requester_addr.sin_port != 0; }

// The local address a received datagram was sent to, from its IP_PKTINFO
// control data: for a datagram to one of this host's addresses, that
// address; for one to a broadcast address, the local address the kernel
// would answer from. Without that control data, the wildcard address, which
// leaves the choice to the kernel.
inline in_addr request_destination(msghdr* message)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            return info.ipi_spec_dst;
        }
    }
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    return any;
}
