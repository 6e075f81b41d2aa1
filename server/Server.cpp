// SPDX-License-Identifier: MIT
// server: serves the first 1 MiB of "ugbits.txt" over UDP port 60019.
//
// An initial send request ("INI") is answered with chunks 1 to 1024 back to
// back; a retransmit request ("REQ", a zero byte, the client's receipt table)
// with every chunk it does not mark received, plus the last chunk, which the
// table has no room for. Each answer goes to the request's source and leaves
// from the local address the request was sent to. The server keeps nothing
// about its clients between requests and runs until it is killed. The
// answers themselves are built and sent in send_path.cpp.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol.h"
#include "request_table.h"
#include "requester.h"
#include "send_path.h"

#ifndef SEND_RATE_SETTING
#define SEND_RATE_SETTING 0
#endif
#ifndef RECEIVE_QUEUE_SETTING
#define RECEIVE_QUEUE_SETTING 0
#endif

namespace {

const char DATA_FILE_NAME[] = "ugbits.txt";

// Kilobits a second that answers leave at, fixed when the server is built;
// 0 sends every answer as fast as the socket takes it.
constexpr long SEND_RATE_KBIT = SEND_RATE_SETTING;
// The receive queue asked for, fixed when the server is built; 0 leaves the
// system's default.
constexpr int SERVER_RECEIVE_QUEUE_BYTES = RECEIVE_QUEUE_SETTING;

server_io state;

}  // namespace

// Result of the last receive: the datagram's length, or negative on failure.
ssize_t recv_size = 0;

namespace {

// Receives one datagram into recv_buffer, noting where it came from and the
// local address it was sent to; its length, or a negative value on failure,
// goes to recv_size.
void receive_request()
{
    iovec buffer{state.recv_buffer, DATAGRAM_MAX};
    msghdr message{};
    message.msg_name = &state.requester_addr;
    message.msg_namelen = sizeof(state.requester_addr);
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    message.msg_control = state.recv_control;
    message.msg_controllen = sizeof(state.recv_control);
    recv_size = recvmsg(state.socket_fd, &message, 0);
    state.requester_addr_len = message.msg_namelen;
    state.local_addr = request_destination(&message);
}

// Writes one status line to standard output in a single write, so that a
// line is never split or left in a buffer when the server is killed. A line
// that cannot be written (the reader of a pipe has gone) is dropped: the
// lines only report progress, and serving matters more than reporting it.
void print_status(const char* line)
{
    char text[64];
    const int length = std::snprintf(text, sizeof(text), "%s\n", line);
    (void)!write(STDOUT_FILENO, text, static_cast<std::size_t>(length));
}

// One line on standard error for an answer that left chunks out because the
// data file could not be read for them.
void report_read_failure(const read_failure& failure)
{
    if (failure.unsent == 0)
        return;
    const char* reason = failure.error != 0 ? std::strerror(failure.error) : "the read stopped short of the file's size";
    std::fprintf(stderr, "server: cannot read \"ugbits.txt\" at chunk %d: %s; %d chunks of this answer not sent\n",
                 failure.first_chunk, reason, failure.unsent);
}

// Asks for the receive queue the server was built with, so that requests
// arriving together (a crowd of clients starting at once) wait instead of
// being dropped. Where the system caps SO_RCVBUF lower, a privileged process
// may go past the cap; otherwise the capped queue is used as it is: a smaller
// queue costs some clients a quiet period, not correctness, so neither result
// stops the server.
void enlarge_receive_queue(int fd)
{
    if (SERVER_RECEIVE_QUEUE_BYTES == 0)
        return;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SERVER_RECEIVE_QUEUE_BYTES, sizeof(SERVER_RECEIVE_QUEUE_BYTES));
    int granted = 0;
    socklen_t granted_len = sizeof(granted);
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &granted_len) == 0 && granted >= SERVER_RECEIVE_QUEUE_BYTES)
        return;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &SERVER_RECEIVE_QUEUE_BYTES, sizeof(SERVER_RECEIVE_QUEUE_BYTES));
}

// Binds fd to every local address at SERVER_PORT. Returns 0, or -1 with errno
// set (EADDRINUSE when another process holds the port).
int bind_to_server_port(int fd)
{
    sockaddr_in local_addr{};
    local_addr.sin_family = AF_INET;
    local_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    local_addr.sin_port = htons(SERVER_PORT);
    return bind(fd, reinterpret_cast<const sockaddr*>(&local_addr), sizeof(local_addr));
}

// Reports a failed start-up step and ends the run.
[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "server: %s\n", what);
    std::exit(EXIT_FAILURE);
}

// The same, with the system's reason.
[[noreturn]] void fail(const char* what, int error)
{
    std::fprintf(stderr, "server: %s: %s\n", what, std::strerror(error));
    std::exit(EXIT_FAILURE);
}

// Opens the data file for reading. Only a regular file is served: every
// answer reads its chunks at their offsets and a retransmit answer must read
// the same bytes again, which a pipe or a device cannot give. The file is
// opened without waiting for a writer (a FIFO would otherwise block here) and
// checked before anything is read from it.
int open_data_file()
{
    int fd = open(DATA_FILE_NAME, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fail("cannot open \"ugbits.txt\" in the working directory", errno);
    struct stat info {};
    if (fstat(fd, &info) != 0)
        fail("cannot examine \"ugbits.txt\"", errno);
    if (!S_ISREG(info.st_mode))
        fail("\"ugbits.txt\" is not a regular file");
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        fail("cannot set up reading \"ugbits.txt\"", errno);
    return fd;
}

}  // namespace

int main()
{
    // A status line written after the reader of standard output has gone
    // (a pipe to a log that ended) must not end the server.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        fail("cannot ignore SIGPIPE", errno);

    // 1. The socket, which reports each request's destination address.
    state.socket_fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (state.socket_fd < 0)
        fail("cannot create UDP socket", errno);
    const int on = 1;
    if (setsockopt(state.socket_fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0)
        fail("cannot ask for the destination address of requests", errno);
    enlarge_receive_queue(state.socket_fd);
    decide_segmentation_offload(state);
    print_status("SETUP: Socket Created");

    // 2. Bound to every local address at the fixed port.
    if (bind_to_server_port(state.socket_fd) != 0) {
        int error = errno;
        char what[48];
        std::snprintf(what, sizeof(what), "cannot bind UDP port %d", SERVER_PORT);
        fail(what, error);
    }
    print_status("SETUP: Bind Completed \n");

    // 3. The data file, held open for the whole run.
    state.data_fd = open_data_file();
    state.send_rate_kbit = SEND_RATE_KBIT;

    // 4. One request at a time, for ever; each answer goes out whole before
    //    the next datagram is read.
    for (;;) {
        receive_request();
        if (recv_size < 0) {
            std::perror("Receive Failed");
            continue;
        }
        state.recv_buffer[recv_size] = 0;
        // No answer can reach port 0: the kernel refuses every send to it.
        if (!answerable(state.requester_addr))
            continue;
        switch (classify_request(state.recv_buffer, static_cast<std::size_t>(recv_size))) {
        case request_kind::initial_send:
            print_status("Initial Send Request Received");
            report_read_failure(send_full_answer(state));
            break;
        case request_kind::retransmit:
            copy_request_table(state.recv_buffer, static_cast<std::size_t>(recv_size), state.request_table);
            print_status("Retransmit Request Received");
            report_read_failure(send_selective_answer(state));
            break;
        case request_kind::other:
            break;
        }
    }
}
