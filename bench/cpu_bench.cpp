// CPU cost of the two hot paths, with Google Benchmark:
//
// - server_full_answer: the server's own answer loop (send_path.cpp), reading a
//   1 MiB data file and sending its 1024 chunk datagrams to a sink socket on
//   loopback;
// - bare_sendmmsg: the floor for the same work, the same 1024 datagrams sent
//   from memory with sendmmsg in batches of 64 to the same sink;
// - client_record_chunk: the client's intake of one chunk datagram.
//
// The sink is never read: once its queue is full the kernel drops what
// arrives, which both sending benchmarks pay for alike. The script running
// this divides the first figure by the second.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "send_path.h"
#include "protocol.h"
#include "reassembly_store.h"

namespace {

constexpr int BARE_BATCH = 64;

struct bench_fixture {
    int sink_fd = -1;
    sockaddr_in sink_addr{};
    server_io path;
    unsigned char datagrams[CHUNK_COUNT][DATAGRAM_MAX];
    reassembly_store store;
};

bench_fixture fixture;

[[noreturn]] void die(const char* what)
{
    std::perror(what);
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

// The sink on 127.0.0.1 (any free port), the sender's socket, a 1 MiB data
// file, and the same datagrams built in memory.
void set_up_fixture()
{
    static unsigned char content[IMAGE_SIZE];
    fill_pattern(content, sizeof(content));

    fixture.sink_fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fixture.sink_fd < 0)
        die("socket");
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
    fixture.path.data_file = std::tmpfile();
    if (fixture.path.data_file == nullptr)
        die("tmpfile");
    if (std::fwrite(content, 1, sizeof(content), fixture.path.data_file) != sizeof(content)
        || std::fflush(fixture.path.data_file) != 0)
        die("writing the data file");

    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k) {
        unsigned char* d = fixture.datagrams[k - 1];
        format_chunk_header(k, d);
        std::memcpy(d + HEADER_SIZE, content + chunk_offset(k), CHUNK_SIZE);
    }
    if (!set_up_store(fixture.store, "/dev/null"))
        die("set_up_store");
}

void server_full_answer(benchmark::State& state)
{
    for (auto _ : state)
        send_full_answer(fixture.path);
    state.SetItemsProcessed(state.iterations() * CHUNK_COUNT);
}

void bare_sendmmsg(benchmark::State& state)
{
    static iovec iov[CHUNK_COUNT];
    static mmsghdr messages[CHUNK_COUNT];
    for (int i = 0; i < CHUNK_COUNT; ++i) {
        iov[i].iov_base = fixture.datagrams[i];
        iov[i].iov_len = DATAGRAM_MAX;
        std::memset(&messages[i], 0, sizeof(messages[i]));
        messages[i].msg_hdr.msg_name = &fixture.sink_addr;
        messages[i].msg_hdr.msg_namelen = sizeof(fixture.sink_addr);
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (auto _ : state) {
        int sent = 0;
        while (sent < CHUNK_COUNT) {
            int want = CHUNK_COUNT - sent < BARE_BATCH ? CHUNK_COUNT - sent : BARE_BATCH;
            int r = sendmmsg(fixture.path.socket_fd, messages + sent, static_cast<unsigned>(want), 0);
            sent += r > 0 ? r : 1;
        }
    }
    state.SetItemsProcessed(state.iterations() * CHUNK_COUNT);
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
BENCHMARK(bare_sendmmsg)->Unit(benchmark::kMicrosecond);
BENCHMARK(client_record_chunk)->Unit(benchmark::kNanosecond);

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
