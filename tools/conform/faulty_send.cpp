// SPDX-License-Identifier: MIT
// Preloaded into our own server to give the conformance kit a server with a
// real fault to find: an off-by-one in batched sending. Every sendmsg() that
// asks for UDP segmentation offload fails with EIO, so the server sends its
// answers with sendmmsg(); and sendmmsg() quietly leaves out the last
// datagram of every call that carries more than one, while reporting them
// all sent.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

template <typename function>
function next_definition(const char* name)
{
    return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

bool asks_for_segmentation(const msghdr* message)
{
    for (const cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(message), const_cast<cmsghdr*>(c)))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT)
            return true;
    return false;
}

}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags)
{
    using sendmsg_function = ssize_t (*)(int, const msghdr*, int);
    if (asks_for_segmentation(message)) {
        errno = EIO;
        return -1;
    }
    static auto real_sendmsg = next_definition<sendmsg_function>("sendmsg");
    return real_sendmsg(fd, message, flags);
}

extern "C" int sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags)
{
    using sendmmsg_function = int (*)(int, mmsghdr*, unsigned int, int);
    static auto real_sendmmsg = next_definition<sendmmsg_function>("sendmmsg");
    if (count <= 1)
        return real_sendmmsg(fd, messages, count, flags);
    int sent = real_sendmmsg(fd, messages, count - 1, flags);
    return sent == static_cast<int>(count - 1) ? static_cast<int>(count) : sent;
}
