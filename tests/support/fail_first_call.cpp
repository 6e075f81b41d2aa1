// SPDX-License-Identifier: MIT
// Preloaded into a program under test to make one system call fail, which a
// healthy machine never does on demand, or to give our own programs a fault
// that a checker of other implementations must find. FAIL_FIRST_CALL names
// the mode:
//   recvfrom     the first receive fails with ENOMEM, later ones are real;
//   recvfrom#N   the Nth receive fails so, the others are real (a failure
//                after requests were served, with their bytes still in the
//                program's buffer);
//   recvmsg, recvmsg#N
//                the same for recvmsg, the server's receive;
//   pread@OFFSET the first positional read (pread or preadv) of a range
//                that holds byte OFFSET of the file fails with EIO, as a
//                failing disk would; later reads are real;
//   pread@OFFSET#N
//                the same for the first N such reads;
//   pread@FIRST-END
//                every positional read of a range that overlaps bytes FIRST
//                to END - 1 fails with EIO, for ever (an unreadable stretch);
//   pread_short@OFFSET
//                every positional read of a range that holds byte OFFSET
//                stops short just before it, as a read of a file truncated
//                there meanwhile would; reads of other ranges are real;
//   pread_short@OFFSET#N
//                the same for the first N such reads (a file cut and then
//                written again);
//   socket       every socket() fails with EACCES;
//   udp_segment  every sendmsg() that asks for UDP segmentation offload
//                fails with EIO, as on a device without checksum offload,
//                and writes one line to standard error
//                (REFUSED_SEGMENTATION_LINE) so that a test counts the
//                refusals; other sendmsg() calls are real.
//   batch_drops_last   a server with an off-by-one in batched sending:
//                offload is refused (silently, EIO), and every sendmmsg()
//                of more than one datagram leaves out its last one while
//                reporting them all sent.
//   default_receive_queue   asking for a larger receive queue (SO_RCVBUF,
//                SO_RCVBUFFORCE) succeeds and changes nothing, so the
//                program keeps the system's default.
//   no_reuseport every setsockopt() of SO_REUSEPORT fails with ENOPROTOOPT,
//                as on a kernel without the option.
//   request_shifted    a client with an off-by-one in its retransmit
//                requests: each goes out with its table one place early,
//                entry k carrying the state of chunk k + 1 (and the last
//                entry marking chunk 1023 received).
//   send_no_wait       a server that goes on when its socket is full: every
//                send (sendmsg, sendmmsg, sendto) is made non-blocking, and
//                one the socket has no room for is reported sent whole.
//   output_owner_only  a client that makes received_ugbits.txt readable by
//                its owner alone: the file fopen() creates for writing
//                gets mode 0600, whatever the umask.
//   stdout_buffered    standard output held in a buffer of STDIO_BUFFER
//                bytes whenever it is not a terminal, as C stdio holds it by
//                default: a program's setvbuf() on stdout changes nothing,
//                and its write()s to standard output are gathered and
//                written only when the buffer is full (never at a kill). A
//                correct program that leaves stdio as it is behaves so.
// Any other value, or none, changes nothing.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t REQUEST_SIZE = 1028;
constexpr std::size_t TABLE_OFFSET = 4;
constexpr std::size_t STDIO_BUFFER = 4096;
// The most parts of one vectored read that a shortened read keeps.
constexpr int IOV_MAX_KEPT = 1024;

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

// The failing reads "pread@..." chooses: those overlapping bytes first to
// end - 1, at most `times` of them (-1: all). first is -1 for none.
struct failing_reads {
    long long first = -1;
    long long end = -1;
    long times = 0;
};

failing_reads chosen_failing_reads()
{
    failing_reads chosen;
    const char* mode = std::getenv("FAIL_FIRST_CALL");
    const char PREFIX[] = "pread@";
    if (mode == nullptr || std::strncmp(mode, PREFIX, sizeof(PREFIX) - 1) != 0)
        return chosen;
    char* rest = nullptr;
    chosen.first = std::strtoll(mode + sizeof(PREFIX) - 1, &rest, 10);
    chosen.end = chosen.first + 1;
    chosen.times = 1;
    if (*rest == '-') {
        chosen.end = std::strtoll(rest + 1, nullptr, 10);
        chosen.times = -1;
    } else if (*rest == '#') {
        chosen.times = std::strtol(rest + 1, nullptr, 10);
    }
    return chosen;
}

// Whether a read of length bytes at offset is one that fails.
bool read_fails(off_t offset, std::size_t length)
{
    static const failing_reads chosen = chosen_failing_reads();
    static long failed = 0;
    if (chosen.first < 0 || (chosen.times >= 0 && failed >= chosen.times) || chosen.end <= offset
        || chosen.first >= offset + static_cast<long long>(length))
        return false;
    ++failed;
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

// The reads "pread_short@OFFSET[#N]" cuts: those holding byte stop, at
// most `times` of them (-1: all). stop is -1 for none.
struct short_reads {
    long long stop = -1;
    long times = -1;
};

short_reads chosen_short_reads()
{
    short_reads chosen;
    const char* mode = std::getenv("FAIL_FIRST_CALL");
    const char PREFIX[] = "pread_short@";
    if (mode == nullptr || std::strncmp(mode, PREFIX, sizeof(PREFIX) - 1) != 0)
        return chosen;
    char* rest = nullptr;
    chosen.stop = std::strtoll(mode + sizeof(PREFIX) - 1, &rest, 10);
    if (*rest == '#')
        chosen.times = std::strtol(rest + 1, nullptr, 10);
    return chosen;
}

// What a read of length bytes at offset gives when it stops short, or -1
// when it does not.
ssize_t short_read_length(off_t offset, std::size_t length)
{
    static const short_reads chosen = chosen_short_reads();
    static long cut = 0;
    if (chosen.stop < 0 || (chosen.times >= 0 && cut >= chosen.times) || chosen.stop < offset
        || chosen.stop >= offset + static_cast<long long>(length))
        return -1;
    ++cut;
    return static_cast<ssize_t>(chosen.stop - offset);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t length, off_t offset)
{
    using pread_function = ssize_t (*)(int, void*, size_t, off_t);
    if (read_fails(offset, length)) {
        errno = EIO;
        return -1;
    }
    static auto real_pread = next_definition<pread_function>("pread");
    const ssize_t cut = short_read_length(offset, length);
    return real_pread(fd, buffer, cut >= 0 ? static_cast<std::size_t>(cut) : length, offset);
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
    const ssize_t cut = short_read_length(offset, length);
    if (cut < 0)
        return real_preadv(fd, parts, count, offset);
    // Only the parts before the cut, the last of them shortened.
    iovec kept[IOV_MAX_KEPT];
    int n = 0;
    std::size_t left = static_cast<std::size_t>(cut);
    for (int i = 0; i < count && i < IOV_MAX_KEPT && left > 0; ++i) {
        kept[n] = parts[i];
        if (kept[n].iov_len > left)
            kept[n].iov_len = left;
        left -= kept[n].iov_len;
        ++n;
    }
    return n == 0 ? 0 : real_preadv(fd, kept, n, offset);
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

namespace {

// The bytes a message carries.
ssize_t message_bytes(const msghdr* message)
{
    ssize_t total = 0;
    for (std::size_t i = 0; i < message->msg_iovlen; ++i)
        total += static_cast<ssize_t>(message->msg_iov[i].iov_len);
    return total;
}

bool no_room(ssize_t result) { return result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK); }

}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags)
{
    using sendmsg_function = ssize_t (*)(int, const msghdr*, int);
    static const bool no_wait = injecting("send_no_wait");
    if (no_wait) {
        static auto real = next_definition<sendmsg_function>("sendmsg");
        const ssize_t sent = real(fd, message, flags | MSG_DONTWAIT);
        return no_room(sent) ? message_bytes(message) : sent;
    }
    static const bool counted = injecting("udp_segment");
    static const bool silent = injecting("batch_drops_last");
    if ((counted || silent) && carries_segmentation(message)) {
        // The line is the test's evidence; a short write only weakens it.
        if (counted)
            (void)!write(STDERR_FILENO, REFUSED_SEGMENTATION_LINE, sizeof(REFUSED_SEGMENTATION_LINE) - 1);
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
    static const bool no_wait = injecting("send_no_wait");
    if (no_wait) {
        const int sent = real_sendmmsg(fd, messages, count, flags | MSG_DONTWAIT);
        return no_room(sent) || (sent >= 0 && sent < static_cast<int>(count)) ? static_cast<int>(count) : sent;
    }
    static const bool faulty = injecting("batch_drops_last");
    if (!faulty || count <= 1)
        return real_sendmmsg(fd, messages, count, flags);
    int sent = real_sendmmsg(fd, messages, count - 1, flags);
    return sent == static_cast<int>(count - 1) ? static_cast<int>(count) : sent;
}

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    using setsockopt_function = int (*)(int, int, int, const void*, socklen_t);
    static const bool faulty = injecting("default_receive_queue");
    if (faulty && level == SOL_SOCKET && (name == SO_RCVBUF || name == SO_RCVBUFFORCE))
        return 0;
    static const bool no_reuseport = injecting("no_reuseport");
    if (no_reuseport && level == SOL_SOCKET && name == SO_REUSEPORT) {
        errno = ENOPROTOOPT;
        return -1;
    }
    static auto real_setsockopt = next_definition<setsockopt_function>("setsockopt");
    return real_setsockopt(fd, level, name, value, length);
}

extern "C" ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* to, socklen_t to_length)
{
    using sendto_function = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    static auto real_sendto = next_definition<sendto_function>("sendto");
    static const bool no_wait = injecting("send_no_wait");
    if (no_wait) {
        const ssize_t sent = real_sendto(fd, buffer, length, flags | MSG_DONTWAIT, to, to_length);
        return no_room(sent) ? static_cast<ssize_t>(length) : sent;
    }
    static const bool faulty = injecting("request_shifted");
    if (!faulty || length != REQUEST_SIZE || std::memcmp(buffer, "REQ", 3) != 0)
        return real_sendto(fd, buffer, length, flags, to, to_length);
    unsigned char shifted[REQUEST_SIZE];
    std::memcpy(shifted, buffer, TABLE_OFFSET);
    std::memcpy(shifted + TABLE_OFFSET, static_cast<const unsigned char*>(buffer) + TABLE_OFFSET + 1,
                REQUEST_SIZE - TABLE_OFFSET - 1);
    shifted[REQUEST_SIZE - 1] = 1;
    return real_sendto(fd, shifted, length, flags, to, to_length);
}

extern "C" int setvbuf(FILE* stream, char* buffer, int mode, size_t size)
{
    using setvbuf_function = int (*)(FILE*, char*, int, size_t);
    static const bool faulty = injecting("stdout_buffered");
    if (faulty && stream == stdout)
        return 0;
    static auto real_setvbuf = next_definition<setvbuf_function>("setvbuf");
    return real_setvbuf(stream, buffer, mode, size);
}

extern "C" ssize_t write(int fd, const void* data, size_t length)
{
    using write_function = ssize_t (*)(int, const void*, size_t);
    static auto real_write = next_definition<write_function>("write");
    static const bool faulty = injecting("stdout_buffered");
    if (!faulty || fd != STDOUT_FILENO || isatty(fd))
        return real_write(fd, data, length);
    static char held[STDIO_BUFFER];
    static std::size_t used = 0;
    if (used + length > sizeof(held)) {
        if (used > 0 && real_write(fd, held, used) < 0)
            return -1;
        used = 0;
        if (length > sizeof(held))
            return real_write(fd, data, length);
    }
    std::memcpy(held + used, data, length);
    used += length;
    return static_cast<ssize_t>(length);
}

extern "C" FILE* fopen(const char* path, const char* mode)
{
    using fopen_function = FILE* (*)(const char*, const char*);
    static auto real_fopen = next_definition<fopen_function>("fopen");
    static const bool faulty = injecting("output_owner_only");
    FILE* file = real_fopen(path, mode);
    const char* name = std::strrchr(path, '/');
    name = name == nullptr ? path : name + 1;
    if (faulty && file != nullptr && std::strchr(mode, 'w') != nullptr && std::strcmp(name, "received_ugbits.txt") == 0)
        (void)fchmod(fileno(file), 0600);
    return file;
}
