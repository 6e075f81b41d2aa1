// SPDX-License-Identifier: MIT
// server: serves the first 1 MiB of "ugbits.txt" over UDP port 60019.
//
// An initial send request ("INI") is answered with chunks 1 to 1024 back to
// back; a retransmit request ("REQ", a zero byte, the client's receipt table)
// with every chunk it does not mark received, plus the last chunk, which the
// table has no room for. Each answer goes to the request's source and leaves
// from the local address the request was sent to. It runs until it is
// killed. The answers themselves are built and sent in send_path.cpp.
//
// Every build charges each answer to its destination before it starts (a
// send budget per address and per /24, send_budget.h) and drops a request
// whose answer does not fit, so forged sources cannot aim the answers at a
// third party. Unpaced (the default build), that budget is all it keeps
// about its clients: one answer at a time, back to back, each whole before
// the next request is read. Paced, it holds a table of answers in flight
// and sends the burst due next among them, reading requests between bursts
// (with every slot busy, held_requests.h holds them); with the rate learned
// (`auto`) it also remembers a rate per requester host. The decisions are
// in answer_schedule.h, held_requests.h, answer_rate.h, rate_estimate.h and
// host_rates.h.
//
// Built to drop stale requests, the unpaced server reads everything waiting
// before each answer and answers each requester's newest request, oldest
// requester first (request_intake.h).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "answer_rate.h"
#include "answer_schedule.h"
#include "held_requests.h"
#include "host_rates.h"
#include "no_arguments.h"
#include "protocol.h"
#include "request_intake.h"
#include "request_table.h"
#include "requester.h"
#include "send_budget.h"
#include "send_path.h"

#ifndef SEND_RATE_SETTING
#define SEND_RATE_SETTING 0
#endif
#ifndef RECEIVE_QUEUE_SETTING
#define RECEIVE_QUEUE_SETTING 0
#endif
#ifndef AUTO_START_RATE_SETTING
#define AUTO_START_RATE_SETTING 1000000
#endif
#ifndef SHARE_PORT_SETTING
#define SHARE_PORT_SETTING 0
#endif
#ifndef DROP_STALE_SETTING
#define DROP_STALE_SETTING 0
#endif
#ifndef BUDGET_ADDRESS_RATE_SETTING
#define BUDGET_ADDRESS_RATE_SETTING 1056
#define BUDGET_ADDRESS_BURST_SETTING 8448
#define BUDGET_PREFIX_RATE_SETTING 4224
#define BUDGET_PREFIX_BURST_SETTING 33792
#endif

namespace {

const char DATA_FILE_NAME[] = "ugbits.txt";

// Kilobits a second that each answer leaves at, fixed when the server is
// built; 0 sends every answer as fast as the socket takes it, and
// SEND_RATE_AUTO learns a rate for each requester host.
constexpr long SEND_RATE_KBIT = SEND_RATE_SETTING;
constexpr long SEND_RATE_AUTO = -1;
static_assert(SEND_RATE_KBIT >= 0 || SEND_RATE_KBIT == SEND_RATE_AUTO, "a rate, 0 or auto");
// With a learned rate, the rate of the first answer to a host the server
// knows no rate for.
constexpr long AUTO_START_RATE_KBIT = AUTO_START_RATE_SETTING;
// The receive queue asked for, fixed when the server is built; 0 leaves the
// system's default.
constexpr int SERVER_RECEIVE_QUEUE_BYTES = RECEIVE_QUEUE_SETTING;
// Whether several server processes of one user share the port, fixed when
// the server is built (SO_REUSEPORT: the kernel hands each requester address
// and port to one of them). Without it a second server fails to bind.
constexpr bool SHARE_PORT = SHARE_PORT_SETTING != 0;
// Whether the unpaced server answers only each requester's newest waiting
// request, dropping those that waited too long (request_intake.h), fixed
// when the server is built; without it every request is answered in turn.
constexpr bool DROP_STALE_REQUESTS = DROP_STALE_SETTING != 0;
static_assert(!DROP_STALE_REQUESTS || SEND_RATE_KBIT == 0, "the unpaced server's setting");
// The send budget per destination address and per destination /24, in KiB
// a second and KiB (send_budget.h), fixed when the server is built; a rate
// of 0 turns its level off.
constexpr long long KIB = 1024;
constexpr budget_level BUDGET_PER_ADDRESS{BUDGET_ADDRESS_RATE_SETTING * KIB, BUDGET_ADDRESS_BURST_SETTING * KIB};
constexpr budget_level BUDGET_PER_PREFIX{BUDGET_PREFIX_RATE_SETTING * KIB, BUDGET_PREFIX_BURST_SETTING * KIB};
static_assert(!budget_level_on(BUDGET_PER_ADDRESS) || BUDGET_PER_ADDRESS.burst_bytes >= FULL_ANSWER_WIRE_BYTES,
              "a bucket holds a whole answer");
static_assert(!budget_level_on(BUDGET_PER_PREFIX) || BUDGET_PER_PREFIX.burst_bytes >= FULL_ANSWER_WIRE_BYTES,
              "a bucket holds a whole answer");

server_io state;
// What each destination may still be sent; every build, every answer.
send_budget budget;

// Paced builds only: the answers in flight (and the records of finished
// ones), the rates learned per host, and room for one burst's chunk numbers
// and one received map. Fixed for the whole run.
answer_table answers;
host_rate_table host_rates;
int burst_chunks[CHUNK_COUNT];
unsigned char received_chunks[CHUNK_COUNT];
// Requests that found every slot sending to someone else, in arrival order.
held_requests held;

// The chunks the answer in each slot could not read so far, reported in one
// line when the answer ends (sent whole, or replaced by a newer request).
read_failure answer_read_failures[ANSWER_SLOTS];

// The requests read in one call: by the paced server between bursts, and by
// the unpaced one built to drop stale requests before each answer. Each has
// one spare byte for the zero written after it, its source, and control data
// with room for the local address it was sent to and its receive time.
constexpr int RECEIVE_BATCH = 64;
struct request_batch {
    unsigned char buffers[RECEIVE_BATCH][DATAGRAM_MAX + 1];
    sockaddr_in sources[RECEIVE_BATCH];
    alignas(cmsghdr) unsigned char controls[RECEIVE_BATCH][CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec))];
    iovec iov[RECEIVE_BATCH];
    mmsghdr messages[RECEIVE_BATCH];
};
request_batch waiting;

// Makes every message of batch ready for a receive into its own buffer,
// source and control data.
void prepare_batch(request_batch& batch)
{
    for (int j = 0; j < RECEIVE_BATCH; ++j) {
        batch.iov[j] = iovec{batch.buffers[j], DATAGRAM_MAX};
        msghdr& m = batch.messages[j].msg_hdr;
        m = msghdr{};
        m.msg_name = &batch.sources[j];
        m.msg_namelen = sizeof(batch.sources[j]);
        m.msg_iov = &batch.iov[j];
        m.msg_iovlen = 1;
        m.msg_control = batch.controls[j];
        m.msg_controllen = sizeof(batch.controls[j]);
    }
}

}  // namespace

// Result of the last receive: the datagram's length, or negative on failure.
ssize_t recv_size = 0;

namespace {

// Points the send path at a requester (address and port in network byte
// order) and at the local address its request was sent to, which the
// answer leaves from.
void aim_answer_at(std::uint32_t address, std::uint16_t port, std::uint32_t local_address)
{
    state.requester_addr = sockaddr_in{};
    state.requester_addr.sin_family = AF_INET;
    state.requester_addr.sin_addr.s_addr = address;
    state.requester_addr.sin_port = port;
    state.requester_addr_len = sizeof(state.requester_addr);
    state.local_addr.s_addr = local_address;
}

// Unpaced builds that drop stale requests: the requests pending; they read
// into `waiting`, as the paced server does.
intake::pending_table pending;

// Asks the kernel for each request's receive time, before the socket is
// bound, so that no request comes without one. Without it nothing is
// dropped for its wait, which costs time under load, not correctness, so
// the server goes on.
void ask_for_receive_times(int fd)
{
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0)
        std::fprintf(stderr, "server: cannot ask for the receive time of requests: %s; none is dropped for its wait\n",
                     std::strerror(errno));
}

long long clock_ns(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

long long monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

// Takes datagram j of the last read into the pending table, if it is a
// request that can be answered.
void take_into_pending(int j)
{
    msghdr& m = waiting.messages[j].msg_hdr;
    intake::request r;
    if (!answerable(waiting.sources[j]) || !intake::read_request(waiting.buffers[j], waiting.messages[j].msg_len, r))
        return;
    r.from = intake::source{waiting.sources[j].sin_addr.s_addr, waiting.sources[j].sin_port,
                            request_destination(&m).s_addr};
    r.received_ns = intake::received_at_ns(&m);
    (void)intake::take(pending, r);  // never full: reads leave room for a whole batch
}

// Reads what waits in the socket's queue into the pending table, a batch at
// a time while a whole batch fits; with nothing pending, first waits for one
// datagram, as the server without the setting does. False when that receive
// failed (errno is its).
bool read_pending()
{
    bool wait = pending.count == 0;
    while (intake::room(pending) >= RECEIVE_BATCH) {
        prepare_batch(waiting);
        if (wait) {
            const ssize_t size = recvmsg(state.socket_fd, &waiting.messages[0].msg_hdr, 0);
            if (size < 0)
                return false;
            waiting.messages[0].msg_len = static_cast<unsigned>(size);
            take_into_pending(0);
            wait = false;
            continue;
        }
        // Nothing more waiting (EAGAIN), or a failed receive, which shows at
        // the next receive that waits.
        const int n = recvmmsg(state.socket_fd, waiting.messages, RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
        for (int j = 0; j < n; ++j)
            take_into_pending(j);
        if (n < RECEIVE_BATCH)
            return true;
    }
    return true;
}

// The next request to answer, as receive_request() leaves it: the newest
// of the requester that has waited longest, once everything waiting has
// been read. Reports what was dropped, at most once a minute.
void take_intake_request()
{
    for (;;) {
        if (!read_pending()) {
            recv_size = -1;
            return;
        }
        intake::request r;
        const bool found = intake::next(pending, clock_ns(CLOCK_REALTIME), r);
        const long long now_ns = monotonic_ns();
        if (intake::report_due(pending.drops, now_ns)) {
            std::fprintf(stderr, "server: dropped %ld requests superseded by a newer one from the same requester and %ld that waited over %lld s\n",
                         pending.drops.superseded, pending.drops.expired, intake::REQUEST_MAX_WAIT_NS / 1000000000LL);
            intake::reported(pending.drops, now_ns);
        }
        if (!found)
            continue;
        recv_size = static_cast<ssize_t>(intake::write_request(r, state.recv_buffer));
        aim_answer_at(r.from.address, r.from.port, r.from.local_address);
        return;
    }
}

// Receives one datagram into recv_buffer, noting where it came from and the
// local address it was sent to; its length, or a negative value on failure,
// goes to recv_size. Built to drop stale requests, it takes the next one
// worth answering from the batches instead.
void receive_request()
{
    if (DROP_STALE_REQUESTS) {
        take_intake_request();
        return;
    }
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

// One line on standard error, in one write, counting the requests the send
// budget dropped since the last such line; `last` is the source the last of
// them named. Like a status line, one that cannot be written is dropped.
void report_budget_drops(const budget_drops& drops, in_addr last)
{
    char name[INET_ADDRSTRLEN] = "?";
    (void)inet_ntop(AF_INET, &last, name, sizeof(name));  // cannot fail for AF_INET with this room
    char text[160];
    const int length = std::snprintf(text, sizeof(text),
                                     "server: send budget: %lld requests dropped since the last line, %lld since "
                                     "start-up; the last named %s\n",
                                     drops.unreported, drops.total, name);
    (void)!write(STDERR_FILENO, text, static_cast<std::size_t>(length));
}

// A key for the hash of a table of addresses (the send budget's, the
// learned rates'), drawn at start-up so that no sender can tell which
// addresses share a bucket or a set. Where the system has no entropy yet
// (early boot), the clock and the process id still differ from run to run
// and are not seen from outside: only aimed collisions depend on the key,
// and those only make a limit stricter or leave a host unremembered.
std::uint32_t draw_table_key()
{
    std::uint32_t key = 0;
    if (getrandom(&key, sizeof(key), GRND_NONBLOCK) == static_cast<ssize_t>(sizeof(key)))
        return key;
    return static_cast<std::uint32_t>(monotonic_ns()) ^ (static_cast<std::uint32_t>(getpid()) << 16);
}

// Whether an answer of `chunks` chunks to `to` fits the send budget now; it
// is then charged. A request whose answer does not fit is dropped like a
// lost one, and one line on standard error, at most once a minute, counts
// the drops.
bool within_send_budget(const sockaddr_in& to, int chunks, long long now_ns)
{
    if (charge_send_budget(budget, ntohl(to.sin_addr.s_addr), answer_cost_bytes(chunks), now_ns))
        return true;
    if (budget_report_due(budget.drops, now_ns)) {
        report_budget_drops(budget.drops, to.sin_addr);
        budget_reported(budget.drops, now_ns);
    }
    return false;
}

// The rate of the answer about to start in slot i for a request from `from`
// (table: the retransmit request's, or null): the setting, or the rate
// learned for the requester and its host (answer_rate.h).
long answer_rate_kbit(int i, const requester_key& from, const unsigned char* table, long long now_ns)
{
    if (SEND_RATE_KBIT != SEND_RATE_AUTO)
        return SEND_RATE_KBIT;
    return decide_answer_rate(answers, i, host_rates, from, table, AUTO_START_RATE_KBIT, now_ns, received_chunks);
}

// Starts the answer to a request from `from` (table, or null for an initial
// one) in slot i: in place of the requester's own answer, or in a slot of
// its own, which its callers give it only while its host and its /24 are
// within their slot quotas. The read failures of the answer it replaces are
// reported first.
void start_in_slot(int i, const requester_key& from, const unsigned char* table, long long now_ns)
{
    const long rate = answer_rate_kbit(i, from, table, now_ns);
    report_read_failure(answer_read_failures[i]);
    answer_read_failures[i] = read_failure{};
    start_answer(answers, i, from, table, rate, now_ns);
}

// Takes one request (size bytes in a buffer with a spare byte after them)
// from source, sent to the local address local, into the answer table: it
// starts an answer, or replaces the one its requester already has.
void take_paced_request(unsigned char* request, int size, const sockaddr_in& source, in_addr local, long long now_ns)
{
    request[size] = 0;
    if (!answerable(source))
        return;
    const request_kind kind = classify_request(request, static_cast<std::size_t>(size));
    if (kind == request_kind::other)
        return;
    const requester_key from{source.sin_addr.s_addr, source.sin_port, local.s_addr};
    const unsigned char* table = nullptr;
    int chunks = CHUNK_COUNT;
    if (kind == request_kind::retransmit) {
        copy_request_table(request, static_cast<std::size_t>(size), state.request_table);
        table = state.request_table;
        chunks = count_requested_chunks(table);
    }
    if (!within_send_budget(source, chunks, now_ns))
        return;
    print_status(kind == request_kind::retransmit ? "Retransmit Request Received" : "Initial Send Request Received");
    int i = slot_for_requester(answers, from);
    const bool own = i >= 0 && answers.slots[i].state == answer_state::sending && same_requester(answers.slots[i].to, from);
    if (i >= 0 && !own && !within_slot_quota(answers, from.address)) {
        // Its host or /24 holds its quota of slots: held, to start when one
        // of their answers ends, as a request that finds every slot busy is.
        i = -1;
    } else if (i < 0 && within_slot_quota(answers, from.address)) {
        i = slot_to_take_over(answers, from.address);
        if (i >= 0)
            cut_answer(answers, i);
    }
    if (i < 0)
        (void)hold_request(held, answers, from, table);  // a full ring drops it like a lost one
    else
        start_in_slot(i, from, table, now_ns);
}

// Starts held requests, oldest first, while slots are free.
void start_held_requests(long long now_ns)
{
    held_request next;
    while (room_for_request(answers) && take_held_request(held, answers, &next)) {
        const unsigned char* table = nullptr;
        if (!next.initial) {
            held_request_table(next, state.request_table);
            table = state.request_table;
        }
        const int i = slot_for_requester(answers, next.from);
        if (i >= 0)
            start_in_slot(i, next.from, table, now_ns);
    }
}

// Reads every request waiting in the socket's queue, RECEIVE_BATCH at most a
// call, and takes each into the table in the order they came: held
// requests first, then these. While every slot is sending, one batch a
// call, so that bursts go on between batches under a flood; a newer request
// from a requester then still reaches its own answer at once, and others
// are held.
void take_waiting_requests()
{
    start_held_requests(monotonic_ns());
    for (;;) {
        const bool full = !room_for_request(answers);
        prepare_batch(waiting);
        const int n = recvmmsg(state.socket_fd, waiting.messages, RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                std::perror("Receive Failed");
            return;
        }
        const long long now_ns = monotonic_ns();
        for (int j = 0; j < n; ++j)
            take_paced_request(waiting.buffers[j], static_cast<int>(waiting.messages[j].msg_len), waiting.sources[j],
                               request_destination(&waiting.messages[j].msg_hdr), now_ns);
        if (n < RECEIVE_BATCH || full)
            return;
    }
}

// Sends the next burst of the answer in slot i, now, and schedules its next.
void send_due_burst(int i)
{
    answer& a = answers.slots[i];
    const int count = take_burst(a, burst_datagrams(a.rate_kbit), burst_chunks);
    aim_answer_at(a.to.address, a.to.port, a.to.local_address);
    const long long sent_ns = monotonic_ns();
    long long wire = 0;
    add_read_failure(answer_read_failures[i], send_burst(state, burst_chunks, count, &wire));
    burst_sent(answers, i, wire, sent_ns, monotonic_ns());
    if (a.state == answer_state::finished) {
        report_read_failure(answer_read_failures[i]);
        answer_read_failures[i] = read_failure{};
    }
}

// Sleeps until due_ns on the monotonic clock (negative: no burst is due) or
// until a request is waiting, whichever comes first. A signal or a spurious
// wake-up only makes the loop look again.
void wait_for_request_or(long long due_ns)
{
    timespec timeout{};
    timespec* bound = nullptr;
    if (due_ns >= 0) {
        const long long wait_ns = due_ns - monotonic_ns();
        if (wait_ns <= 0)
            return;
        timeout.tv_sec = static_cast<time_t>(wait_ns / 1000000000LL);
        timeout.tv_nsec = static_cast<long>(wait_ns % 1000000000LL);
        bound = &timeout;
    }
    pollfd ready{state.socket_fd, POLLIN, 0};
    (void)ppoll(&ready, 1, bound, nullptr);
}

// The paced server's loop, for ever: the requests waiting are read (all of
// them, or one batch while every slot is sending: then those of requesters
// without a slot are held), then the burst due first is sent, or the loop
// sleeps until it is due or a request comes. A request is therefore read
// within a burst or a batch of its arrival, and no answer is sent past a
// newer request from its requester, even with every slot busy.
[[noreturn]] void serve_paced()
{
    for (;;) {
        take_waiting_requests();
        const int i = next_departure(answers);
        if (i >= 0 && answers.slots[i].next_departure_ns <= monotonic_ns())
            send_due_burst(i);
        else
            wait_for_request_or(i >= 0 ? answers.slots[i].next_departure_ns : -1);
    }
}

}  // namespace

int main(int argc, char**)
{
    refuse_arguments(argc, SERVER_USAGE);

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
    if (DROP_STALE_REQUESTS)
        ask_for_receive_times(state.socket_fd);
    decide_segmentation_offload(state);
    print_status("SETUP: Socket Created");

    // 2. Bound to every local address at the fixed port (shared with the
    //    other servers of this user, where built so).
    if (SHARE_PORT && setsockopt(state.socket_fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0)
        fail("cannot share UDP port 60019 with other servers", errno);
    if (bind_to_server_port(state.socket_fd) != 0) {
        int error = errno;
        char what[48];
        std::snprintf(what, sizeof(what), "cannot bind UDP port %d", SERVER_PORT);
        fail(what, error);
    }
    print_status("SETUP: Bind Completed \n");

    // 3. The data file, held open for the whole run.
    state.data_fd = open_data_file();
    reset_send_budget(budget, BUDGET_PER_ADDRESS, BUDGET_PER_PREFIX, draw_table_key());
    host_rates.key = draw_table_key();
    answers.key = draw_table_key();
    if (DROP_STALE_REQUESTS) {
        // Every page of the pending table and the batch taken now, before
        // the first request: the memory the server holds stays the same
        // under any load.
        std::memset(static_cast<void*>(&pending), 0, sizeof(pending));
        std::memset(static_cast<void*>(&waiting), 0, sizeof(waiting));
        pending.key = draw_table_key();
    }

    // 4. Paced builds serve many answers side by side (serve_paced). Unpaced,
    //    one request at a time, for ever; each answer goes out whole before
    //    the next datagram is read.
    if (SEND_RATE_KBIT != 0)
        serve_paced();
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
            if (!within_send_budget(state.requester_addr, CHUNK_COUNT, monotonic_ns()))
                break;
            print_status("Initial Send Request Received");
            report_read_failure(send_full_answer(state));
            break;
        case request_kind::retransmit:
            copy_request_table(state.recv_buffer, static_cast<std::size_t>(recv_size), state.request_table);
            if (!within_send_budget(state.requester_addr, count_requested_chunks(state.request_table), monotonic_ns()))
                break;
            print_status("Retransmit Request Received");
            report_read_failure(send_selective_answer(state));
            break;
        case request_kind::other:
            break;
        }
    }
}
