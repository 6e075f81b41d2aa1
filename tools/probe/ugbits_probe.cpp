// SPDX-License-Identifier: MIT
// ugbits-probe: asks a server whether it answers, at the cost of one small
// datagram each way.
//
//   ugbits-probe [-t TIMEOUT_MS] ADDRESS
//   ugbits-probe --help
//
// Sends one retransmit request that marks chunks 1 to 1023 received; the
// server answers it with chunk 1024 alone. Exits 0 as soon as that chunk
// arrives from ADDRESS port 60019; 1 (with one line on standard error) as
// soon as the host reports that nothing listens on the port or that it
// cannot be reached, when only wrong answers came within the time-out, or
// when a system call failed; 3 when nothing at all came within the time-out
// (1000 ms unless -t says otherwise); 2 on a usage error. Datagrams from any
// other address or port are ignored, as the client ignores them, so a
// balancer that forgets to rewrite the answer's source address fails the
// probe.
//
// The socket stays unconnected, so that those other datagrams still reach
// it and the failure can name them; IP_RECVERR makes the kernel queue the
// ICMP errors for it all the same, which is how a refusal ends the wait at
// once instead of at the time-out. (A connected socket would get the
// refusal but never see the misaddressed answers, nor a refusal that comes
// back from a server behind a balancer.)

#include <time.h>  // before linux/errqueue.h, which uses timespec

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe_logic.h"
#include "protocol.h"

namespace {

// One spare byte, so that a datagram longer than a chunk shows as such.
unsigned char reply[DATAGRAM_MAX + 1];
unsigned char request[RETRANSMIT_REQUEST_SIZE];

[[noreturn]] void fail(const char* what, const probe_options& options, int error)
{
    char server[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &options.server.sin_addr, server, sizeof(server));
    std::fprintf(stderr, "ugbits-probe: %s %s port %d: %s\n", what, server, SERVER_PORT, std::strerror(error));
    std::exit(EXIT_FAILURE);
}

timespec monotonic_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Reads the error the kernel queued for the socket and ends the probe with
// status 1 and a line saying what it means; returns when the queue held
// nothing after all.
void report_queued_error(int fd, const probe_options& options)
{
    alignas(cmsghdr) unsigned char control[256];
    sockaddr_in original{};  // where the datagram that drew the error went
    msghdr message{};
    message.msg_name = &original;
    message.msg_namelen = sizeof(original);
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    if (recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        fail("cannot read the error reported for", options, errno);
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR)
            continue;
        sock_extended_err error{};
        std::memcpy(&error, CMSG_DATA(c), sizeof(error));
        sockaddr_in offender{};
        if (c->cmsg_len >= CMSG_LEN(sizeof(error) + sizeof(offender)))
            std::memcpy(&offender, CMSG_DATA(c) + sizeof(error), sizeof(offender));
        if (classify_error(error) == error_kind::refused) {
            char line[160];
            format_refused(line, sizeof(line), options, offender);
            std::fprintf(stderr, "%s\n", line);
            std::exit(PROBE_DOWN);
        }
        fail(classify_error(error) == error_kind::unreachable ? "cannot reach" : "error while probing", options,
             static_cast<int>(error.ee_errno));
    }
}

// Waits until the answer arrives or the deadline passes. Returns true for
// the answer; otherwise counts in ignored what arrived instead. An error
// reported for the request ends the probe (report_queued_error).
bool await_answer(int fd, const probe_options& options, const timespec& deadline, ignored_replies& ignored)
{
    for (;;) {
        int left = milliseconds_left(deadline, monotonic_now());
        if (left == 0)
            return false;
        pollfd ready{fd, POLLIN, 0};
        int n = poll(&ready, 1, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("cannot wait for an answer from", options, errno);
        if (n == 0)
            continue;
        if ((ready.revents & POLLERR) != 0) {
            report_queued_error(fd, options);
            continue;
        }
        sockaddr_in from{};
        socklen_t from_len = sizeof(from);
        ssize_t length = recvfrom(fd, reply, sizeof(reply), MSG_DONTWAIT | MSG_TRUNC,
                                  reinterpret_cast<sockaddr*>(&from), &from_len);
        if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (length < 0)
            fail("cannot receive an answer from", options, errno);
        switch (classify_reply(reply, static_cast<std::size_t>(length), from, from_len, options.server)) {
        case reply_kind::answer:
            return true;
        case reply_kind::other_source:
            ++ignored.other_source;
            ignored.last_other = from;
            break;
        case reply_kind::not_the_answer:
            ++ignored.not_the_answer;
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    probe_options options{};
    char error[160];
    if (!parse_probe_options(argc, argv, options, error, sizeof(error))) {
        std::fprintf(stderr, "ugbits-probe: %s\n%s\n", error, PROBE_USAGE);
        return PROBE_USAGE_ERROR;
    }
    if (options.help) {
        if (std::fputs(PROBE_HELP, stdout) < 0 || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "ugbits-probe: cannot write the help text: %s\n", std::strerror(errno));
            return PROBE_DOWN;
        }
        return PROBE_ANSWERED;
    }

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        fail("cannot create a UDP socket to probe", options, errno);
    int on = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)) != 0)
        fail("cannot ask for error reports (IP_RECVERR) to probe", options, errno);

    build_probe_request(request);
    timespec deadline = add_milliseconds(monotonic_now(), options.timeout_ms);
    if (sendto(fd, request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&options.server),
               sizeof(options.server))
        != static_cast<ssize_t>(sizeof(request)))
        fail("cannot send the request to", options, errno);

    ignored_replies ignored{};
    bool answered = await_answer(fd, options, deadline, ignored);
    close(fd);
    if (answered)
        return PROBE_ANSWERED;
    char line[256];
    format_no_answer(line, sizeof(line), options, ignored);
    std::fprintf(stderr, "%s\n", line);
    return no_answer_status(ignored);
}
