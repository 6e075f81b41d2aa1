// SPDX-License-Identifier: MIT
// ugbits-probe: asks a server whether it answers, at the cost of one small
// datagram each way.
//
//   ugbits-probe [-t TIMEOUT_MS] ADDRESS
//
// Sends one retransmit request that marks chunks 1 to 1023 received; the
// server answers it with chunk 1024 alone. Exits 0 as soon as that chunk
// arrives from ADDRESS port 60019, 1 (with one line on standard error) when
// it has not arrived within the time-out (1000 ms unless -t says otherwise)
// or a system call failed, 2 on a usage error. Datagrams from any other
// address or port are ignored, as the client ignores them, so a balancer
// that forgets to rewrite the answer's source address fails the probe.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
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

// Waits until the answer arrives or the deadline passes. Returns true for
// the answer; otherwise counts in ignored what arrived instead.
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
        return 2;
    }

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        fail("cannot create a UDP socket to probe", options, errno);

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
        return 0;
    char line[256];
    format_no_answer(line, sizeof(line), options, ignored);
    std::fprintf(stderr, "%s\n", line);
    return 1;
}
