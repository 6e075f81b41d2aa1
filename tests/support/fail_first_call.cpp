// Preloaded into a program under test to make one system call fail, which a
// healthy machine never does on demand. FAIL_FIRST_CALL names the call:
//   recvfrom  the first receive fails with ENOMEM, later ones are real;
//   socket    every socket() fails with EACCES;
//   udp_segment  every sendmsg() that asks for UDP segmentation offload fails
//             with EIO, as on a device without checksum offload; other
//             sendmsg() calls are real.
// Any other value, or none, changes nothing.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool injecting(const char* call)
{
    const char* chosen = std::getenv("FAIL_FIRST_CALL");
    return chosen != nullptr && std::strcmp(chosen, call) == 0;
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
    static bool failed_once = false;
    if (!failed_once && injecting("recvfrom")) {
        failed_once = true;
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

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

bool asks_for_segmentation(const msghdr* message)
{
    for (const cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(message), const_cast<cmsghdr*>(c)))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT)
            return true;
    return false;
}

}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags)
{
    using sendmsg_function = ssize_t (*)(int, const msghdr*, int);
    if (injecting("udp_segment") && asks_for_segmentation(message)) {
        errno = EIO;
        return -1;
    }
    static auto real_sendmsg = next_definition<sendmsg_function>("sendmsg");
    return real_sendmsg(fd, message, flags);
}
