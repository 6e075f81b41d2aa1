// SPDX-License-Identifier: MIT
#include "send_path.h"

#include <netinet/udp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // older C library headers lack it
#endif

namespace {

// The control data every datagram of this answer carries: the local address
// it leaves from (the kernel picks the interface). An offload send adds its
// segment size after it.
constexpr std::size_t PKTINFO_SPACE = CMSG_SPACE(sizeof(in_pktinfo));

void set_answer_source(server_io& io)
{
    std::memset(io.send_control, 0, sizeof(io.send_control));
    cmsghdr* source = reinterpret_cast<cmsghdr*>(io.send_control);
    source->cmsg_level = IPPROTO_IP;
    source->cmsg_type = IP_PKTINFO;
    source->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = io.local_addr;
    std::memcpy(CMSG_DATA(source), &info, sizeof(info));
}

// Sends count queued datagrams from first on, one message each. sendmmsg
// stops at the first datagram that cannot leave and reports how many went
// before it (or fails when it is the first); that one is skipped, and the
// rest follow.
void send_each(server_io& io, int first, int count)
{
    int done = 0;
    while (done < count) {
        int sent = sendmmsg(io.socket_fd, io.batch.messages + first + done, static_cast<unsigned>(count - done), 0);
        done += sent > 0 ? sent : 0;
        if (done < count)
            ++done;  // the one that failed
    }
}

// Sends count queued datagrams of equal size from first on as one buffer the
// kernel cuts into datagrams of that size. False when nothing left: the
// caller then sends them one by one, so a datagram the kernel refuses is
// skipped alone. Only a refusal that is about the device (EIO: it cannot
// checksum what it would segment) stops offload for the rest of the run; a
// refusal for this destination or these datagrams does not.
bool send_offloaded(server_io& io, int first, int count)
{
    send_batch& batch = io.batch;
    cmsghdr* segment = reinterpret_cast<cmsghdr*>(io.send_control + PKTINFO_SPACE);
    segment->cmsg_level = SOL_UDP;
    segment->cmsg_type = UDP_SEGMENT;
    segment->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const std::uint16_t segment_size = static_cast<std::uint16_t>(batch.sizes[first]);
    std::memcpy(CMSG_DATA(segment), &segment_size, sizeof(segment_size));

    msghdr message{};
    message.msg_name = &io.requester_addr;
    message.msg_namelen = io.requester_addr_len;
    message.msg_iov = batch.iov + first;
    message.msg_iovlen = static_cast<std::size_t>(count);
    message.msg_control = io.send_control;
    message.msg_controllen = PKTINFO_SPACE + CMSG_SPACE(sizeof(std::uint16_t));
    if (sendmsg(io.socket_fd, &message, 0) >= 0)
        return true;
    if (errno == EIO)
        io.offload = false;
    return false;
}

// Hands the queued datagrams to the kernel, in order, and empties the batch.
void flush_batch(server_io& io)
{
    send_batch& batch = io.batch;
    if (batch.queued == 0)
        return;
    for (int first = 0; first < batch.queued;) {
        int run = io.offload ? equal_size_run(batch.sizes, first, batch.queued, GSO_MAX_SEGMENTS) : batch.queued - first;
        if (run == 1 || !io.offload || !send_offloaded(io, first, run))
            send_each(io, first, run);
        first += run;
    }
    batch.queued = 0;
}

// Queues chunk datagram k, whose n payload bytes are already in place.
void queue_datagram(server_io& io, int k, std::size_t n)
{
    send_batch& batch = io.batch;
    const int i = batch.queued++;
    format_chunk_header(k, batch.datagrams[i]);
    batch.sizes[i] = HEADER_SIZE + n;
    batch.iov[i].iov_base = batch.datagrams[i];
    batch.iov[i].iov_len = batch.sizes[i];
    std::memset(&batch.messages[i], 0, sizeof(batch.messages[i]));
    msghdr& header = batch.messages[i].msg_hdr;
    header.msg_name = &io.requester_addr;
    header.msg_namelen = io.requester_addr_len;
    header.msg_iov = &batch.iov[i];
    header.msg_iovlen = 1;
    header.msg_control = io.send_control;
    header.msg_controllen = PKTINFO_SPACE;
}

// Notes that chunk k was not sent because its read failed with error (0:
// it stopped short).
void note_unsent(read_failure& failure, int k, int error)
{
    if (failure.unsent == 0) {
        failure.first_chunk = k;
        failure.error = error;
    }
    ++failure.unsent;
}

// After the read of a whole run failed or stopped short: reads each of its
// count chunks from first on again on its own, into the payload of the next
// datagram, and queues those whose read gave every byte the file's size
// implies. A chunk that reads short is never sent, since a short chunk
// would tell the client that the file ends there; failure notes it.
void queue_chunks_one_by_one(server_io& io, int first, int count, long long file_size, read_failure& failure)
{
    for (int k = first; k < first + count; ++k) {
        const std::size_t n = chunk_bytes_in_file(k, file_size);
        unsigned char* payload = io.batch.datagrams[io.batch.queued] + HEADER_SIZE;
        const ssize_t got = n > 0 ? pread(io.data_fd, payload, n, chunk_offset(k)) : 0;
        if (got == static_cast<ssize_t>(n))
            queue_datagram(io, k, n);
        else
            note_unsent(failure, k, got < 0 ? errno : 0);
    }
}

// Reads chunks first to first + count - 1 (consecutive, all fitting the
// batch) with one positional read straight into the payloads of the next
// datagrams, and queues them. Each chunk gets the bytes the file holds for it
// now (file_size, taken when the answer began, says how many: past the end a
// datagram is its header alone). When that read fails or stops short, each
// chunk is read again on its own, and those that read are queued.
void queue_chunk_run(server_io& io, int first, int count, long long file_size, read_failure& failure)
{
    iovec payloads[GSO_MAX_SEGMENTS];
    long long wanted = 0;
    for (int i = 0; i < count; ++i) {
        const std::size_t n = chunk_bytes_in_file(first + i, file_size);
        payloads[i].iov_base = io.batch.datagrams[io.batch.queued + i] + HEADER_SIZE;
        payloads[i].iov_len = n;
        wanted += static_cast<long long>(n);
    }
    if (wanted > 0 && preadv(io.data_fd, payloads, count, chunk_offset(first)) != wanted) {
        queue_chunks_one_by_one(io, first, count, file_size, failure);
        return;
    }
    for (int i = 0; i < count; ++i)
        queue_datagram(io, first + i, payloads[i].iov_len);
}

// Sends the listed chunks (ascending) to io.requester_addr from
// io.local_addr, in batches, at once; consecutive chunks within a batch are
// read together. Adds the bytes handed to the kernel, headers included, to
// *wire.
read_failure send_chunks(server_io& io, const int* chunks, int count, long long* wire)
{
    read_failure failure;
    struct stat info {};
    const long long file_size = fstat(io.data_fd, &info) == 0 ? static_cast<long long>(info.st_size) : -1;
    if (file_size < 0) {
        failure = {count, chunks[0], errno};
        return failure;
    }
    set_answer_source(io);
    for (int i = 0; i < count;) {
        const int run = consecutive_run(chunks, i, count, GSO_MAX_SEGMENTS - io.batch.queued);
        queue_chunk_run(io, chunks[i], run, file_size, failure);
        i += run;
        if (io.batch.queued >= GSO_MAX_SEGMENTS) {
            *wire += wire_bytes(io.batch.sizes, io.batch.queued);
            flush_batch(io);
        }
    }
    *wire += wire_bytes(io.batch.sizes, io.batch.queued);
    flush_batch(io);
    return failure;
}

}  // namespace

void decide_segmentation_offload(server_io& io)
{
    // A segment size of 0 leaves every send as it is; the call only tells
    // whether this kernel knows the option.
    int unsegmented = 0;
    io.offload = setsockopt(io.socket_fd, SOL_UDP, UDP_SEGMENT, &unsegmented, sizeof(unsegmented)) == 0;
}

read_failure send_full_answer(server_io& io)
{
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k)
        io.answer_chunks[k - FIRST_CHUNK] = k;
    long long wire = 0;
    return send_chunks(io, io.answer_chunks, CHUNK_COUNT, &wire);
}

read_failure send_selective_answer(server_io& io)
{
    const int count = list_requested_chunks(io.request_table, io.answer_chunks);
    long long wire = 0;
    return send_chunks(io, io.answer_chunks, count, &wire);
}

read_failure send_burst(server_io& io, const int* chunks, int count, long long* wire_bytes_sent)
{
    *wire_bytes_sent = 0;
    return send_chunks(io, chunks, count, wire_bytes_sent);
}
