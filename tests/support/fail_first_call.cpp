// SPDX-License-Identifier: MIT
// Preloaded into a program under test to make one system call fail, which a
// healthy machine never does on demand. FAIL_FIRST_CALL names the call:
//   recvfrom     the first receive fails with ENOMEM, later ones are real;
//   recvfrom#N   the Nth receive fails so, the others are real (a failure
//                after requests were served, with their bytes still in the
//                program's buffer);
//   socket       every socket() fails with EACCES;
//   udp_segment  every sendmsg() that asks for UDP segmentation offload
//                fails with EIO, as on a device without checksum offload,
//                and writes one line to standard error
//                (REFUSED_SEGMENTATION_LINE) so that a test counts the
//                refusals; other sendmsg() calls are real.
// Any other value, or none, changes nothing.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool injecting(const char* call)
{
    const char* chosen = std::getenv("FAIL_FIRST_CALL");
    return chosen != nullptr && std::strcmp(chosen, call) == 0;
}

// Which call of recvfrom fails: 1 for "recvfrom", N for "recvfrom#N", 0 for
// none.
long failing_receive()
{
    const char* chosen = std::getenv("FAIL_FIRST_CALL");
    if (chosen == nullptr || std::strncmp(chosen, "recvfrom", 8) != 0)
        return 0;
    if (chosen[8] == '\0')
        return 1;
    return chosen[8] == '#' ? std::strtol(chosen + 9, nullptr, 10) : 0;
}

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

// Also spelled out in the tests that count it.
const char REFUSED_SEGMENTATION_LINE[] = "fail_first_call: refused a sendmsg with UDP_SEGMENT\n";

bool carries_segmentation(const msghdr* message)
{
    if (message == nullptr || message->msg_control == nullptr)
        return false;
    // The walk only reads, but the macros take a mutable header.
    msghdr* walked = const_cast<msghdr*>(message);
    for (cmsghdr* c = CMSG_FIRSTHDR(walked); c != nullptr; c = CMSG_NXTHDR(walked, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT)
            return true;
    return false;
}

template <typename function>
function next_definition(const char* name)
{
    return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* from_length)
{
    using recvfrom_function = ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*);
    static const long failing_call = failing_receive();
    static long calls = 0;
    if (++calls == failing_call) {
        errno = ENOMEM;
        return -1;
    }
    static auto real_recvfrom = next_definition<recvfrom_function>("recvfrom");
    return real_recvfrom(fd, buffer, length, flags, from, from_length);
}

extern "C" int socket(int domain, int type, int protocol)
{
    using socket_function = int (*)(int, int, int);
    if (injecting("socket")) {
        errno = EACCES;
        return -1;
    }
    static auto real_socket = next_definition<socket_function>("socket");
    return real_socket(domain, type, protocol);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags)
{
    using sendmsg_function = ssize_t (*)(int, const msghdr*, int);
    if (injecting("udp_segment") && carries_segmentation(message)) {
        // The line is the test's evidence; a short write only weakens it.
        (void)!write(STDERR_FILENO, REFUSED_SEGMENTATION_LINE, sizeof(REFUSED_SEGMENTATION_LINE) - 1);
        errno = EIO;
        return -1;
    }
    static auto real_sendmsg = next_definition<sendmsg_function>("sendmsg");
    return real_sendmsg(fd, message, flags);
}
