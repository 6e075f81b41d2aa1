// SPDX-License-Identifier: MIT
// client: fetches the 1 MiB file from the server and writes it as
// "received_ugbits.txt".
//
// It sends "INI" once and records every chunk that arrives from the server.
// When it decides is fixed when it is built (decision.h): by default each
// time the server has been silent for the quiet period it either asks again
// for the chunks still missing or, with none missing, writes the file and
// exits 0. Built to decide at an answer's end, it finishes as soon as every
// chunk is in and asks again once an answer has ended, the quiet period
// staying the fallback.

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

#include "decision.h"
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
// 0: decide after each quiet period; 1: decide at an answer's end.
#ifndef ANSWER_END_SETTING
#define ANSWER_END_SETTING 0
#endif
#ifndef ANSWER_END_GRACE_MS_SETTING
#define ANSWER_END_GRACE_MS_SETTING 10
#endif

namespace {

// The server host, fixed when the client is built.
constexpr char SERVER_ADDRESS[] = SERVER_ADDRESS_SETTING;
// How long the server must stay silent before the client decides.
constexpr int QUIET_PERIOD_SECONDS = QUIET_PERIOD_SETTING;
static_assert(QUIET_PERIOD_SECONDS >= 1, "the quiet period is at least one second");
// Whether the client decides at an answer's end (otherwise after each quiet
// period only), and the silence after chunk 1024 that ends an answer: the
// grace plus twice the largest gap between two chunks of the answer, so
// that a paced answer's pause between bursts is never taken for its end.
constexpr bool DECIDES_AT_ANSWER_END = ANSWER_END_SETTING != 0;
constexpr int ANSWER_END_GRACE_MS = ANSWER_END_GRACE_MS_SETTING;
static_assert(ANSWER_END_GRACE_MS >= 1 && ANSWER_END_GRACE_MS < QUIET_PERIOD_SECONDS * 1000,
              "the grace is at least a millisecond and shorter than the quiet period");
constexpr decision_settings DECISION = {
    DECIDES_AT_ANSWER_END ? decision_rule::answer_end : decision_rule::quiet_period,
    QUIET_PERIOD_SECONDS * 1000000LL, ANSWER_END_GRACE_MS * 1000LL, 2};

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
    // Everything since the latest request, for the decision.
    round_record round;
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

// The monotonic clock in microseconds.
long long monotonic_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
}

// Sends a request to the server. A request that does not leave is handled
// like one lost on the way: the next quiet period asks again.
void send_request(const unsigned char* request, std::size_t length)
{
    (void)sendto(client.socket_fd, request, length, 0, reinterpret_cast<const sockaddr*>(&client.server_addr),
                 sizeof(client.server_addr));
}

// What one wait for a datagram came to.
enum class intake { chunk, nothing, failed };

// Waits at most wait_us for a datagram, on the poll's high-resolution timer
// (the socket's own time-out sits on a coarse kernel timer and can end a
// wait a quarter of a second late), and takes it in. chunk: a chunk from the
// server was recorded. nothing: the time passed, or the datagram was dropped
// (another source, not a valid chunk); the caller decides again on its own
// clock, so a dropped datagram restarts no period and no host can hold the
// client for ever. failed: the wait or the receive failed, which ends the
// quiet period too.
intake wait_and_take_in(long long wait_us)
{
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(wait_us / 1000000);
    wait.tv_nsec = static_cast<long>(wait_us % 1000000) * 1000;
    pollfd socket_ready{};
    socket_ready.fd = client.socket_fd;
    socket_ready.events = POLLIN;
    int ready = ppoll(&socket_ready, 1, &wait, nullptr);
    if (ready == 0)
        return intake::nothing;
    if (ready < 0)
        return intake::failed;
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    // MSG_TRUNC reports a datagram's full length even where it did not fit,
    // so an oversized datagram is recognised and dropped. The socket's
    // receive time-out still bounds this call.
    ssize_t length = recvfrom(client.socket_fd, client.recv_buffer, sizeof(client.recv_buffer), MSG_TRUNC,
                              reinterpret_cast<sockaddr*>(&from), &from_len);
    if (length < 0)
        return intake::failed;
    if (!is_from_server(from, from_len, client.server_addr)
        || !record_chunk(client.store, client.recv_buffer, static_cast<std::size_t>(length)))
        return intake::nothing;
    note_chunk(client.round, parse_chunk_number(client.recv_buffer) == LAST_CHUNK, monotonic_us());
    return intake::chunk;
}

// The line that says why the client decides. The quiet-period client prints
// the quiet-period line before every decision, also after a failed receive;
// the answer-end client prints what happened.
void print_decision_line(round_step step, bool receive_failed)
{
    if (!DECIDES_AT_ANSWER_END || (step == round_step::ask_after_quiet_period && !receive_failed))
        std::printf("No messages received for %d seconds, stopping...\n", QUIET_PERIOD_SECONDS);
    else if (receive_failed)
        std::puts("Receive failed, stopping...");
    else if (step == round_step::ask_at_answer_end)
        std::puts("Answer ended after chunk 1024, stopping...");
    else
        std::puts("All 1024 chunks received, stopping...");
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

    // 7. Take in chunks; at each decision, ask again or finish.
    start_round(client.round, monotonic_us());
    for (;;) {
        int missing = count_missing(client.store);
        round_decision d = decide_round(view_round(client.round, missing, monotonic_us()), DECISION);
        bool receive_failed = false;
        if (d.step == round_step::wait) {
            if (wait_and_take_in(d.wait_us) != intake::failed)
                continue;
            // A failed wait or receive ends the quiet period at once.
            receive_failed = true;
            d.step = missing > 0 ? round_step::ask_after_quiet_period : round_step::done;
        }
        print_decision_line(d.step, receive_failed);
        if (d.step != round_step::done) {
            std::printf("Total missing chunks: %d, requesting retransmission...\n\n", missing);
            build_retransmit_request(client.store, client.recv_buffer);
            send_request(client.recv_buffer, RETRANSMIT_REQUEST_SIZE);
            start_round(client.round, monotonic_us());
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
