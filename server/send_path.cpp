// SPDX-License-Identifier: MIT
#include "send_path.h"

#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "send_plan.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // older C library headers lack it
#endif

namespace {

// Datagrams waiting to be handed to the kernel: datagram i is built in
// datagrams[i], sizes[i] bytes long, and described by iov[i] and messages[i].
struct send_batch {
    unsigned char datagrams[GSO_MAX_SEGMENTS][DATAGRAM_MAX];
    std::size_t sizes[GSO_MAX_SEGMENTS];
    iovec iov[GSO_MAX_SEGMENTS];
    mmsghdr messages[GSO_MAX_SEGMENTS];
    int queued = 0;
};

send_batch batch;

// Cleared for good the first time the kernel refuses segmentation offload.
bool offload = true;

// When the next paced burst may leave, in nanoseconds of the monotonic
// clock. Kept across answers, so that back-to-back answers share the rate.
long long next_departure_ns = 0;

long long monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// A paced answer waits until its next burst is due.
void wait_for_departure()
{
    if (next_departure_ns <= monotonic_ns())
        return;
    timespec due{};
    due.tv_sec = static_cast<time_t>(next_departure_ns / 1000000000LL);
    due.tv_nsec = static_cast<long>(next_departure_ns % 1000000000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

// The next burst is due one burst's wire time after this one has been handed
// to the kernel. A wake-up that comes late (a busy machine) or a send that is
// slow only widens the gap: the time lost is never made up with bursts back
// to back, so no stretch of an answer goes faster than the rate.
void schedule_next_departure(long rate_kbit, long long burst_bytes)
{
    next_departure_ns = monotonic_ns() + wire_nanoseconds(burst_bytes, rate_kbit);
}

// Sends count queued datagrams from first on, one message each. sendmmsg
// stops at the first datagram that cannot leave and reports how many went
// before it (or fails when it is the first); that one is skipped, and the
// rest follow.
void send_each(server_io& io, int first, int count)
{
    int done = 0;
    while (done < count) {
        int sent = sendmmsg(io.socket_fd, batch.messages + first + done, static_cast<unsigned>(count - done), 0);
        done += sent > 0 ? sent : 0;
        if (done < count)
            ++done;  // the one that failed
    }
}

// Errors with which the kernel says it cannot segment here (a device
// without checksum offload, a kernel without the option), as opposed to
// refusing these datagrams.
bool offload_unsupported(int error) { return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP; }

// Sends count queued datagrams of equal size from first on as one buffer the
// kernel cuts into datagrams of that size. False when nothing left: the
// caller then sends them one by one, so a datagram the kernel refuses is
// skipped alone.
bool send_offloaded(server_io& io, int first, int count)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr message{};
    message.msg_name = &io.requester_addr;
    message.msg_namelen = io.requester_addr_len;
    message.msg_iov = batch.iov + first;
    message.msg_iovlen = static_cast<std::size_t>(count);
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* segment = CMSG_FIRSTHDR(&message);
    segment->cmsg_level = SOL_UDP;
    segment->cmsg_type = UDP_SEGMENT;
    segment->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const std::uint16_t segment_size = static_cast<std::uint16_t>(batch.sizes[first]);
    std::memcpy(CMSG_DATA(segment), &segment_size, sizeof(segment_size));
    if (sendmsg(io.socket_fd, &message, 0) >= 0)
        return true;
    if (offload_unsupported(errno))
        offload = false;
    return false;
}

// Hands the queued datagrams to the kernel, in order, and empties the batch.
void flush_batch(server_io& io)
{
    if (batch.queued == 0)
        return;
    if (io.send_rate_kbit > 0)
        wait_for_departure();
    if (!offload) {
        send_each(io, 0, batch.queued);
    } else {
        for (int first = 0; first < batch.queued;) {
            int run = equal_size_run(batch.sizes, first, batch.queued, GSO_MAX_SEGMENTS);
            if (run == 1 || !offload || !send_offloaded(io, first, run))
                send_each(io, first, run);
            first += run;
        }
    }
    if (io.send_rate_kbit > 0)
        schedule_next_departure(io.send_rate_kbit, wire_bytes(batch.sizes, batch.queued));
    batch.queued = 0;
}

// Where the next datagram is built: its payload goes HEADER_SIZE bytes in.
unsigned char* next_payload() { return batch.datagrams[batch.queued] + HEADER_SIZE; }

// Queues chunk datagram k, whose n payload bytes are already in place at
// next_payload(), and sends the batch once it is full: a paced answer leaves
// in bursts of PACE_BURST datagrams.
void queue_chunk(server_io& io, int k, std::size_t n)
{
    const int i = batch.queued;
    format_chunk_header(k, batch.datagrams[i]);
    batch.sizes[i] = HEADER_SIZE + n;
    batch.iov[i].iov_base = batch.datagrams[i];
    batch.iov[i].iov_len = batch.sizes[i];
    std::memset(&batch.messages[i], 0, sizeof(batch.messages[i]));
    batch.messages[i].msg_hdr.msg_name = &io.requester_addr;
    batch.messages[i].msg_hdr.msg_namelen = io.requester_addr_len;
    batch.messages[i].msg_hdr.msg_iov = &batch.iov[i];
    batch.messages[i].msg_hdr.msg_iovlen = 1;
    const int limit = io.send_rate_kbit > 0 ? PACE_BURST : GSO_MAX_SEGMENTS;
    if (++batch.queued >= limit)
        flush_batch(io);
}

}  // namespace

// The data file's read buffer: 16 reads of it hold a whole answer, where
// stdio's own 4 KiB would take 256; larger buffers gain little CPU and cost
// memory for every server.
constexpr std::size_t DATA_FILE_BUFFER_BYTES = 64 * 1024;

bool buffer_data_file(server_io& io)
{
    static char data_buffer[DATA_FILE_BUFFER_BYTES];
    return std::setvbuf(io.data_file, data_buffer, _IOFBF, sizeof(data_buffer)) == 0;
}

void send_chunk(server_io& io, int k)
{
    std::size_t n = 0;
    if (std::fseek(io.data_file, chunk_offset(k), SEEK_SET) == 0)
        n = std::fread(next_payload(), 1, CHUNK_SIZE, io.data_file);
    queue_chunk(io, k, n);
}

void send_full_answer(server_io& io)
{
    std::rewind(io.data_file);
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k) {
        std::size_t n = std::fread(next_payload(), 1, CHUNK_SIZE, io.data_file);
        queue_chunk(io, k, n);
    }
    flush_batch(io);
}

void send_selective_answer(server_io& io)
{
    const int count = list_requested_chunks(io.request_table, io.requested_chunks);
    for (int i = 0; i < count; ++i)
        send_chunk(io, io.requested_chunks[i]);
    flush_batch(io);
}

bool segmentation_offload_in_use() { return offload; }

void stop_segmentation_offload() { offload = false; }
