// SPDX-License-Identifier: MIT
// Preloaded into a program under test to make one system call fail, which a
// healthy machine never does on demand. FAIL_FIRST_CALL names the call:
//   recvfrom     the first receive fails with ENOMEM, later ones are real;
//   recvfrom#N   the Nth receive fails so, the others are real (a failure
//                after requests were served, with their bytes still in the
//                program's buffer);
//   recvmsg, recvmsg#N
//                the same for recvmsg, the server's receive;
//   pread@OFFSET the first positional read (pread or preadv) of a range
//                that holds byte OFFSET of the file fails with EIO, as a
//                failing disk would; later reads are real;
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
#include <sys/uio.h>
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

// Which call of the named receive fails: 1 for "NAME", N for "NAME#N", 0
// for none.
long failing_receive(const char* name)
{
    const char* chosen = std::getenv("FAIL_FIRST_CALL");
    const std::size_t length = std::strlen(name);
    if (chosen == nullptr || std::strncmp(chosen, name, length) != 0)
        return 0;
    if (chosen[length] == '\0')
        return 1;
    return chosen[length] == '#' ? std::strtol(chosen + length + 1, nullptr, 10) : 0;
}

// The byte offset whose first read fails ("pread@OFFSET"); -1 for none.
long long failing_read_offset()
{
    const char* chosen = std::getenv("FAIL_FIRST_CALL");
    const char PREFIX[] = "pread@";
    if (chosen == nullptr || std::strncmp(chosen, PREFIX, sizeof(PREFIX) - 1) != 0)
        return -1;
    return std::strtoll(chosen + sizeof(PREFIX) - 1, nullptr, 10);
}

// Whether a read of length bytes at offset is the one that fails: the first
// whose range holds the chosen offset.
bool read_fails(off_t offset, std::size_t length)
{
    static const long long failing_offset = failing_read_offset();
    static bool failed = false;
    if (failed || failing_offset < 0 || failing_offset < offset
        || failing_offset >= offset + static_cast<long long>(length))
        return false;
    failed = true;
    return true;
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
    static const long failing_call = failing_receive("recvfrom");
    static long calls = 0;
    if (++calls == failing_call) {
        errno = ENOMEM;
        return -1;
    }
    static auto real_recvfrom = next_definition<recvfrom_function>("recvfrom");
    return real_recvfrom(fd, buffer, length, flags, from, from_length);
}

extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags)
{
    using recvmsg_function = ssize_t (*)(int, msghdr*, int);
    static const long failing_call = failing_receive("recvmsg");
    static long calls = 0;
    if (++calls == failing_call) {
        errno = ENOMEM;
        return -1;
    }
    static auto real_recvmsg = next_definition<recvmsg_function>("recvmsg");
    return real_recvmsg(fd, message, flags);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t length, off_t offset)
{
    using pread_function = ssize_t (*)(int, void*, size_t, off_t);
    if (read_fails(offset, length)) {
        errno = EIO;
        return -1;
    }
    static auto real_pread = next_definition<pread_function>("pread");
    return real_pread(fd, buffer, length, offset);
}

extern "C" ssize_t preadv(int fd, const iovec* parts, int count, off_t offset)
{
    using preadv_function = ssize_t (*)(int, const iovec*, int, off_t);
    std::size_t length = 0;
    for (int i = 0; i < count; ++i)
        length += parts[i].iov_len;
    if (read_fails(offset, length)) {
        errno = EIO;
        return -1;
    }
    static auto real_preadv = next_definition<preadv_function>("preadv");
    return real_preadv(fd, parts, count, offset);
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
