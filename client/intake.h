// SPDX-License-Identifier: MIT
// Pure decisions of the client's receive loop, kept apart from the socket so
// the tests reach them directly.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

// Whether a datagram's source is the server: IPv4, the server's address and
// the server's port. Anything else is dropped before it reaches the store.
inline bool is_from_server(const sockaddr_in& from, socklen_t from_len, const sockaddr_in& server)
{
    return from_len == sizeof(sockaddr_in) && from.sin_family == AF_INET
           && from.sin_addr.s_addr == server.sin_addr.s_addr && from.sin_port == server.sin_port;
}
