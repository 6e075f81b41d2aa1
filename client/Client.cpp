// SPDX-License-Identifier: MIT
// client: fetches the 1 MiB file from the server and writes it as
// "received_ugbits.txt".
//
// It sends "INI" once, records every chunk that arrives from the server, and
// each time the server has been silent for the quiet period either asks again
// for the chunks still missing or, with none missing, writes the file and
// exits 0.

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "intake.h"
#include "no_arguments.h"
#include "protocol.h"
#include "reassembly_store.h"

#ifndef SERVER_ADDRESS_SETTING
#define SERVER_ADDRESS_SETTING "127.0.0.1"
#endif
#ifndef QUIET_PERIOD_SETTING
#define QUIET_PERIOD_SETTING 5
#endif

namespace {

// The server host, fixed when the client is built.
constexpr char SERVER_ADDRESS[] = SERVER_ADDRESS_SETTING;
// How long the server must stay silent before the client decides.
constexpr int QUIET_PERIOD_SECONDS = QUIET_PERIOD_SETTING;
static_assert(QUIET_PERIOD_SECONDS >= 1, "the quiet period is at least one second");

const char OUTPUT_FILE_NAME[] = "received_ugbits.txt";

// The server's answer is an unpaced burst of up to 1024 datagrams of 1028
// bytes. The kernel charges about twice the payload for each queued datagram,
// so the default queue (about 208 KiB) holds fewer than a hundred of them and
// drops the rest whenever the client is scheduled late. 4 MiB holds a whole
// answer.
constexpr int RECEIVE_QUEUE_BYTES = 4 * 1024 * 1024;

struct client_state {
    int socket_fd = -1;
    sockaddr_in server_addr{};
    // Chunks are received here, and the retransmit request is built here.
    unsigned char recv_buffer[DATAGRAM_MAX];
    reassembly_store store;
};

client_state client;

// Reports what failed with the system's reason and ends the run with status 1.
[[noreturn]] void fail(const char* what, int error)
{
    std::fprintf(stderr, "client: %s: %s\n", what, std::strerror(error));
    std::exit(EXIT_FAILURE);
}

// Asks for a receive queue that holds a whole answer. Where the system caps
// SO_RCVBUF lower, a privileged process may go past the cap; otherwise the
// capped queue is used as it is: a smaller queue costs extra rounds, not
// correctness, so neither result stops the client.
void enlarge_receive_queue(int fd)
{
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &RECEIVE_QUEUE_BYTES, sizeof(RECEIVE_QUEUE_BYTES));
    int granted = 0;
    socklen_t granted_len = sizeof(granted);
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &granted_len) == 0 && granted >= RECEIVE_QUEUE_BYTES)
        return;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &RECEIVE_QUEUE_BYTES, sizeof(RECEIVE_QUEUE_BYTES));
}

// Fills addr with SERVER_ADDRESS at SERVER_PORT. Returns false when the
// address text is not dotted-decimal IPv4.
bool fill_server_address(sockaddr_in& addr)
{
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(SERVER_PORT);
    return inet_pton(AF_INET, SERVER_ADDRESS, &addr.sin_addr) == 1;
}

// Sets the quiet period as the longest any one receive may wait. Returns 0,
// or -1 with errno set.
int set_receive_timeout(int fd)
{
    timeval timeout{};
    timeout.tv_sec = QUIET_PERIOD_SECONDS;
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

timespec monotonic_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Sends a request to the server. A request that does not leave is handled
// like one lost on the way: the next quiet period asks again.
void send_request(const unsigned char* request, std::size_t length)
{
    (void)sendto(client.socket_fd, request, length, 0, reinterpret_cast<const sockaddr*>(&client.server_addr),
                 sizeof(client.server_addr));
}

// Waits until a datagram can be received or the deadline passes, on the
// poll's high-resolution timer: the socket's own time-out sits on a coarse
// kernel timer and can end a wait a quarter of a second late. True when a
// datagram is there; false once the deadline has passed, or when the wait
// fails, which ends the quiet period too.
bool wait_for_datagram(const timespec& deadline)
{
    long long left = microseconds_left(deadline, monotonic_now());
    if (left <= 0)
        return false;
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(left / 1000000);
    wait.tv_nsec = static_cast<long>(left % 1000000) * 1000;
    pollfd socket_ready{};
    socket_ready.fd = client.socket_fd;
    socket_ready.events = POLLIN;
    return ppoll(&socket_ready, 1, &wait, nullptr) > 0;
}

// Receives until a chunk from the server is recorded (true) or the server
// has been silent for the whole quiet period (false); a failed receive ends
// the period too. Datagrams that are dropped (another source, not a valid
// chunk) do not restart the period, or any host could hold the client for
// ever: the deadline stays where the last recorded chunk put it.
bool receive_next_chunk()
{
    timespec deadline = monotonic_now();
    deadline.tv_sec += QUIET_PERIOD_SECONDS;
    while (wait_for_datagram(deadline)) {
        sockaddr_in from{};
        socklen_t from_len = sizeof(from);
        // MSG_TRUNC reports a datagram's full length even where it did not
        // fit, so an oversized datagram is recognised and dropped. The
        // socket's receive time-out still bounds this call.
        ssize_t length = recvfrom(client.socket_fd, client.recv_buffer, sizeof(client.recv_buffer), MSG_TRUNC,
                                  reinterpret_cast<sockaddr*>(&from), &from_len);
        if (length < 0)
            return false;
        if (is_from_server(from, from_len, client.server_addr)
            && record_chunk(client.store, client.recv_buffer, static_cast<std::size_t>(length)))
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char**)
{
    refuse_arguments(argc, CLIENT_USAGE);

    // Status lines reach a pipe or a file as they are printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // 1. The socket, with room for a whole answer.
    client.socket_fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (client.socket_fd < 0)
        fail("cannot create UDP socket", errno);
    enlarge_receive_queue(client.socket_fd);

    // 2. The server's address.
    if (!fill_server_address(client.server_addr))
        fail("server address \"" SERVER_ADDRESS_SETTING "\" is not a dotted-decimal IPv4 address", EINVAL);

    // 3. The initial send request, sent this once: if it is lost, the first
    //    quiet period finds every chunk missing and asks for all of them.
    send_request(reinterpret_cast<const unsigned char*>(INITIAL_TAG), INITIAL_REQUEST_SIZE);

    // 4. The store, with the output file created (or emptied) before any chunk.
    if (!set_up_store(client.store, OUTPUT_FILE_NAME))
        fail("cannot create \"received_ugbits.txt\"", errno);

    // 5. Ready.
    std::puts("Listening for file chunks...");

    // 6. Each wait for a datagram lasts at most the quiet period.
    if (set_receive_timeout(client.socket_fd) != 0)
        fail("cannot set the receive time-out", errno);

    // 7. Take in chunks; after each quiet period, ask again or finish.
    for (;;) {
        if (receive_next_chunk())
            continue;
        std::printf("No messages received for %d seconds, stopping...\n", QUIET_PERIOD_SECONDS);
        int missing = count_missing(client.store);
        if (missing > 0) {
            std::printf("Total missing chunks: %d, requesting retransmission...\n\n", missing);
            build_retransmit_request(client.store, client.recv_buffer);
            send_request(client.recv_buffer, RETRANSMIT_REQUEST_SIZE);
            continue;
        }
        std::puts("File transfer complete!");
        if (!write_image(client.store))
            fail("cannot write \"received_ugbits.txt\"", errno);
        // The file is whole and closed: a socket that fails to close changes
        // nothing the user gets, so it cannot turn success into failure.
        (void)close(client.socket_fd);
        return EXIT_SUCCESS;
    }
}
