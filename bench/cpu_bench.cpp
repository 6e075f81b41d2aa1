// SPDX-License-Identifier: MIT
// CPU cost of one full answer (1024 chunk datagrams of 1028 bytes) by five
// ways of sending it, and of the client's intake of one datagram, with
// Google Benchmark:
//
// - server_full_answer: the server's own send path (send_path.cpp), reading
//   the 1 MiB data file; runs of equal-size datagrams go out with UDP
//   segmentation offload;
// - server_full_answer_sendmmsg: the same path once segmentation offload is
//   stopped, as after the kernel refused it: sendmmsg only;
// - per_chunk_sendto: the data file read front to back, one sendto a chunk;
// - bare_sendmmsg: the same 1024 datagrams from memory, sendmmsg in batches
//   of 64;
// - bare_gso: the same 1024 datagrams from memory, sendmsg with a
//   UDP_SEGMENT control message, 63 datagrams a call;
// - client_record_chunk: the client's intake of one chunk datagram.
//
// Every sending benchmark sends to the same sink socket on loopback, whose
// receive queue holds more than a whole answer. After each answer, with the
// timers paused, the sink is drained and every datagram in it checked
// against the datagram expected at its place; a wrong datagram fails the
// benchmark, and the "datagrams" counter says how many arrived per answer.
// So each way pays for the same delivered datagrams, and none is measured
// sending into a queue that drops.
//
// Stopping segmentation offload lasts for the rest of the process, so the
// sendmmsg-only benchmark is registered after the others and repetitions are
// not interleaved (the path's own benchmark refuses to run once offload has
// stopped).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol.h"
#include "reassembly_store.h"
#include "send_budget.h"
#include "send_path.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // older C library headers lack it
#endif

namespace {

constexpr int BARE_BATCH = 64;
constexpr int GSO_SEGMENTS = 63;
static_assert(GSO_SEGMENTS * DATAGRAM_MAX + 8 + 20 <= 65535, "one offload call fits one IP packet");
// The sink's receive queue: a whole answer is charged about 2.4 MB.
constexpr int SINK_QUEUE_BYTES = 16 * 1024 * 1024;
constexpr int DRAIN_BATCH = 256;

struct bench_fixture {
    int sink_fd = -1;
    sockaddr_in sink_addr{};
    server_io path;
    unsigned char datagrams[CHUNK_COUNT][DATAGRAM_MAX];
    iovec iov[CHUNK_COUNT];
    mmsghdr messages[CHUNK_COUNT];
    unsigned char drained[DRAIN_BATCH][DATAGRAM_MAX + 1];
    iovec drain_iov[DRAIN_BATCH];
    mmsghdr drain_messages[DRAIN_BATCH];
    reassembly_store store;
};

bench_fixture fixture;

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "cpu_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(EXIT_FAILURE);
}

// Deterministic file content: a simple linear congruential sequence.
void fill_pattern(unsigned char* out, std::size_t size)
{
    unsigned state = 12345u;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        out[i] = static_cast<unsigned char>(state >> 16);
    }
}

// A receive queue of SINK_QUEUE_BYTES, past the system's cap where the
// process may; the size granted is checked once the sink is set up.
void enlarge_sink_queue(int fd)
{
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &SINK_QUEUE_BYTES, sizeof(SINK_QUEUE_BYTES));
    int granted = 0;
    socklen_t len = sizeof(granted);
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) == 0 && granted >= SINK_QUEUE_BYTES)
        return;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SINK_QUEUE_BYTES, sizeof(SINK_QUEUE_BYTES));
}

// The sink on 127.0.0.1 (any free port), the sender's socket, a 1 MiB data
// file, the same datagrams built in memory, and the messages describing
// them for the bare loops and the drain.
void set_up_fixture()
{
    static unsigned char content[IMAGE_SIZE];
    fill_pattern(content, sizeof(content));

    fixture.sink_fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fixture.sink_fd < 0)
        die("socket");
    enlarge_sink_queue(fixture.sink_fd);
    fixture.sink_addr.sin_family = AF_INET;
    fixture.sink_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fixture.sink_fd, reinterpret_cast<sockaddr*>(&fixture.sink_addr), sizeof(fixture.sink_addr)) != 0)
        die("bind");
    socklen_t len = sizeof(fixture.sink_addr);
    if (getsockname(fixture.sink_fd, reinterpret_cast<sockaddr*>(&fixture.sink_addr), &len) != 0)
        die("getsockname");

    fixture.path.socket_fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fixture.path.socket_fd < 0)
        die("socket");
    fixture.path.requester_addr = fixture.sink_addr;
    fixture.path.requester_addr_len = sizeof(fixture.sink_addr);
    fixture.path.local_addr.s_addr = htonl(INADDR_LOOPBACK);
    decide_segmentation_offload(fixture.path);
    FILE* data_file = std::tmpfile();
    if (data_file == nullptr)
        die("tmpfile");
    if (std::fwrite(content, 1, sizeof(content), data_file) != sizeof(content) || std::fflush(data_file) != 0)
        die("writing the data file");
    // Read as the server reads its data file: positional reads of its
    // descriptor.
    fixture.path.data_fd = fileno(data_file);

    for (int i = 0; i < CHUNK_COUNT; ++i) {
        unsigned char* d = fixture.datagrams[i];
        format_chunk_header(i + 1, d);
        std::memcpy(d + HEADER_SIZE, content + chunk_offset(i + 1), CHUNK_SIZE);
        fixture.iov[i].iov_base = d;
        fixture.iov[i].iov_len = DATAGRAM_MAX;
        fixture.messages[i].msg_hdr.msg_name = &fixture.sink_addr;
        fixture.messages[i].msg_hdr.msg_namelen = sizeof(fixture.sink_addr);
        fixture.messages[i].msg_hdr.msg_iov = &fixture.iov[i];
        fixture.messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (int i = 0; i < DRAIN_BATCH; ++i) {
        fixture.drain_iov[i].iov_base = fixture.drained[i];
        fixture.drain_iov[i].iov_len = sizeof(fixture.drained[i]);
        fixture.drain_messages[i].msg_hdr.msg_iov = &fixture.drain_iov[i];
        fixture.drain_messages[i].msg_hdr.msg_iovlen = 1;
    }
    if (!set_up_store(fixture.store, "/dev/null"))
        die("set_up_store");
}

// What the sink held after one answer.
struct drain_result {
    long datagrams = 0;
    long wrong = 0;  // not the datagram expected at its place in the answer
};

// Empties the sink, checking each datagram against the answer's datagram at
// its place: every way of sending must deliver exactly what one sendto per
// chunk would.
drain_result drain_sink()
{
    drain_result result;
    for (;;) {
        int got = recvmmsg(fixture.sink_fd, fixture.drain_messages, DRAIN_BATCH, MSG_DONTWAIT, nullptr);
        if (got <= 0)
            break;
        for (int i = 0; i < got; ++i) {
            const long place = result.datagrams + i;
            const bool right = place < CHUNK_COUNT && fixture.drain_messages[i].msg_len == DATAGRAM_MAX
                               && std::memcmp(fixture.drained[i], fixture.datagrams[place], DATAGRAM_MAX) == 0;
            if (!right)
                ++result.wrong;
        }
        result.datagrams += got;
    }
    return result;
}

// Runs one sending benchmark: send_answer sends one whole answer; the sink
// is drained and checked outside the timed part.
template <typename Send>
void measure_answers(benchmark::State& state, Send send_answer)
{
    drain_sink();
    long delivered = 0;
    for (auto _ : state) {
        send_answer();
        state.PauseTiming();
        drain_result got = drain_sink();
        state.ResumeTiming();
        if (got.wrong > 0) {
            state.SkipWithError("the sink received a datagram that one sendto per chunk would not have sent");
            break;
        }
        delivered += got.datagrams;
    }
    state.SetItemsProcessed(state.iterations() * CHUNK_COUNT);
    state.SetBytesProcessed(state.iterations() * CHUNK_COUNT * DATAGRAM_MAX);
    state.counters["datagrams"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kAvgIterations);
}

void server_full_answer(benchmark::State& state)
{
    if (!fixture.path.offload) {
        state.SkipWithError("segmentation offload is not in use (refused by the kernel, or stopped)");
        return;
    }
    measure_answers(state, [] { send_full_answer(fixture.path); });
}

void server_full_answer_sendmmsg(benchmark::State& state)
{
    const bool offload = fixture.path.offload;
    fixture.path.offload = false;
    measure_answers(state, [] { send_full_answer(fixture.path); });
    fixture.path.offload = offload;
}

// Each chunk read at its offset and sent as soon as it is read.
void per_chunk_sendto(benchmark::State& state)
{
    static unsigned char datagram[DATAGRAM_MAX];
    measure_answers(state, [] {
        for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k) {
            ssize_t n = pread(fixture.path.data_fd, datagram + HEADER_SIZE, CHUNK_SIZE, chunk_offset(k));
            format_chunk_header(k, datagram);
            (void)sendto(fixture.path.socket_fd, datagram, HEADER_SIZE + static_cast<std::size_t>(n > 0 ? n : 0), 0,
                         reinterpret_cast<const sockaddr*>(&fixture.sink_addr), sizeof(fixture.sink_addr));
        }
    });
}

void bare_sendmmsg(benchmark::State& state)
{
    measure_answers(state, [] {
        int sent = 0;
        while (sent < CHUNK_COUNT) {
            int want = CHUNK_COUNT - sent < BARE_BATCH ? CHUNK_COUNT - sent : BARE_BATCH;
            int r = sendmmsg(fixture.path.socket_fd, fixture.messages + sent, static_cast<unsigned>(want), 0);
            sent += r > 0 ? r : 1;
        }
    });
}

// One sendmsg per GSO_SEGMENTS datagrams: their buffers as the message's
// pieces, and the segment size in a UDP_SEGMENT control message.
void bare_gso(benchmark::State& state)
{
    static bool refused = false;
    measure_answers(state, [] {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr message{};
        message.msg_name = &fixture.sink_addr;
        message.msg_namelen = sizeof(fixture.sink_addr);
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* segment = CMSG_FIRSTHDR(&message);
        segment->cmsg_level = SOL_UDP;
        segment->cmsg_type = UDP_SEGMENT;
        segment->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const std::uint16_t segment_size = DATAGRAM_MAX;
        std::memcpy(CMSG_DATA(segment), &segment_size, sizeof(segment_size));
        for (int first = 0; first < CHUNK_COUNT; first += GSO_SEGMENTS) {
            int count = CHUNK_COUNT - first < GSO_SEGMENTS ? CHUNK_COUNT - first : GSO_SEGMENTS;
            message.msg_iov = fixture.iov + first;
            message.msg_iovlen = static_cast<std::size_t>(count);
            if (sendmsg(fixture.path.socket_fd, &message, 0) < 0)
                refused = true;
        }
    });
    if (refused)
        state.SkipWithError("the kernel refused UDP_SEGMENT on loopback");
}

// What the send budget adds to each answer: one charge, to addresses that
// change every time (each a bucket not in the cache yet, as under a flood
// of forged sources), at the default budget.
send_budget budget_table;

void server_send_budget_charge(benchmark::State& state)
{
    reset_send_budget(budget_table, budget_level{1056 * 1024, 8448 * 1024}, budget_level{4224 * 1024, 33792 * 1024},
                      0x5eedu);
    std::uint32_t address = 0x0a000000u;
    long long now_ns = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(charge_send_budget(budget_table, address, FULL_ANSWER_WIRE_BYTES, now_ns));
        address += 2654435761u;
        now_ns += 1000;
    }
    state.SetItemsProcessed(state.iterations());
}

void client_record_chunk(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(record_chunk(fixture.store, fixture.datagrams[i], DATAGRAM_MAX));
        i = (i + 1) % CHUNK_COUNT;
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(server_full_answer)->Unit(benchmark::kMicrosecond);
BENCHMARK(per_chunk_sendto)->Unit(benchmark::kMicrosecond);
BENCHMARK(bare_sendmmsg)->Unit(benchmark::kMicrosecond);
BENCHMARK(bare_gso)->Unit(benchmark::kMicrosecond);
BENCHMARK(client_record_chunk)->Unit(benchmark::kNanosecond);
BENCHMARK(server_send_budget_charge)->Unit(benchmark::kNanosecond);
// Last: it stops segmentation offload for the rest of the process.
BENCHMARK(server_full_answer_sendmmsg)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    set_up_fixture();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
