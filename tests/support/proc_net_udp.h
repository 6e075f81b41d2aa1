// SPDX-License-Identifier: MIT
// Reading the kernel's table of UDP sockets (/proc/net/udp, /proc/net/udp6):
// which socket holds which port, how much waits in its receive queue, and
// how many datagrams it dropped. Pure, on one line of the table.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>

namespace harness {

struct udp_socket_state {
    int local_port = 0;
    long receive_queue = 0;   // bytes waiting to be received
    unsigned long inode = 0;  // names the socket among a process's files
    long drops = 0;
};

// One line of the table: "  sl  local_address rem_address   st
// tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode ref pointer
// drops", addresses and queues in hex. False for the heading or a malformed
// line.
inline bool parse_proc_net_udp_line(const std::string& line, udp_socket_state& state)
{
    std::istringstream in(line);
    std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode, ref, pointer, drops;
    if (!(in >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode >> ref
          >> pointer >> drops))
        return false;
    std::size_t colon = local.find(':');
    std::size_t queue_colon = queues.find(':');
    if (slot.empty() || slot.back() != ':' || colon == std::string::npos || queue_colon == std::string::npos)
        return false;
    char* end = nullptr;
    state.local_port = static_cast<int>(std::strtol(local.c_str() + colon + 1, &end, 16));
    if (*end != '\0')
        return false;
    state.receive_queue = std::strtol(queues.c_str() + queue_colon + 1, &end, 16);
    if (*end != '\0')
        return false;
    state.inode = std::strtoul(inode.c_str(), &end, 10);
    if (*end != '\0')
        return false;
    state.drops = std::strtol(drops.c_str(), &end, 10);
    return *end == '\0';
}

}  // namespace harness
