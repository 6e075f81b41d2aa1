// The server's send path: chunk datagrams built from the data file and sent
// to the last requester. Kept apart from the request loop so that the CPU
// benchmark runs the very same answer loop into a socket of its own.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "protocol.h"
#include "request_table.h"

// Datagrams of one answer are built side by side and handed to the kernel
// in batches of this many with one sendmmsg call each.
inline constexpr int SEND_BATCH = 64;

struct answer_path {
    int socket_fd = -1;
    FILE* data_file = nullptr;
    // Where every datagram of an answer goes: the source of the last request.
    sockaddr_in requester_addr{};
    socklen_t requester_addr_len = 0;
    // The batch: datagram i is built in datagrams[i] and described by
    // iov[i] and messages[i]; queued of them wait to be sent.
    unsigned char datagrams[SEND_BATCH][DATAGRAM_MAX];
    iovec iov[SEND_BATCH];
    mmsghdr messages[SEND_BATCH];
    int queued = 0;
    // How many datagrams wait for one another: SEND_BATCH for a data file
    // that is a regular file, 1 otherwise (see fit_batch_to_data_file).
    int batch_limit = SEND_BATCH;
};

// A read from a regular file never waits for another process, so datagrams
// built from it can wait for their batch. A read from anything else (a pipe,
// a device) may wait for ever, and the datagrams already read must not wait
// with it: each one leaves on its own. Called once the data file is open.
inline void fit_batch_to_data_file(answer_path& path)
{
    struct stat info {};
    bool regular = fstat(fileno(path.data_file), &info) == 0 && S_ISREG(info.st_mode);
    path.batch_limit = regular ? SEND_BATCH : 1;
}

// Sends the queued datagrams, in order. sendmmsg stops at the first datagram
// that cannot leave and reports how many went before it (or fails when it is
// the first); that datagram is not retried, exactly like a datagram lost on
// the way, whose chunk the client's next quiet period asks for again, and the
// rest of the batch follows.
inline void flush_answer(answer_path& path)
{
    int done = 0;
    while (done < path.queued) {
        int sent = sendmmsg(path.socket_fd, path.messages + done, static_cast<unsigned>(path.queued - done), 0);
        done += sent > 0 ? sent : 0;
        if (done < path.queued)
            ++done;  // the one that failed
    }
    path.queued = 0;
}

// Where the next datagram of the batch is built: header first, then payload.
inline unsigned char* next_datagram(answer_path& path) { return path.datagrams[path.queued]; }

// Queues chunk datagram k, whose n payload bytes are already in place in
// next_datagram(path), and sends the batch once it is full.
inline void queue_chunk_datagram(answer_path& path, int k, std::size_t n)
{
    const int i = path.queued;
    format_chunk_header(k, path.datagrams[i]);
    path.iov[i].iov_base = path.datagrams[i];
    path.iov[i].iov_len = HEADER_SIZE + n;
    std::memset(&path.messages[i], 0, sizeof(path.messages[i]));
    path.messages[i].msg_hdr.msg_name = &path.requester_addr;
    path.messages[i].msg_hdr.msg_namelen = path.requester_addr_len;
    path.messages[i].msg_hdr.msg_iov = &path.iov[i];
    path.messages[i].msg_hdr.msg_iovlen = 1;
    if (++path.queued >= path.batch_limit)
        flush_answer(path);
}

// Sends chunk k, read from its own place in the data file. Past the end of
// the file the read gives fewer bytes, or none, and the datagram is shorter.
// The datagram joins the current batch; the answer that calls this sends
// what is left of the batch at its end.
inline void send_chunk(answer_path& path, int k)
{
    std::size_t n = 0;
    if (std::fseek(path.data_file, chunk_offset(k), SEEK_SET) == 0)
        n = std::fread(next_datagram(path) + HEADER_SIZE, 1, CHUNK_SIZE, path.data_file);
    queue_chunk_datagram(path, k, n);
}

// The answer to an initial send request: every chunk, read front to back.
inline void send_full_answer(answer_path& path)
{
    std::rewind(path.data_file);
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k) {
        std::size_t n = std::fread(next_datagram(path) + HEADER_SIZE, 1, CHUNK_SIZE, path.data_file);
        queue_chunk_datagram(path, k, n);
    }
    flush_answer(path);
}

// The answer to a retransmit request, once its table is read: every chunk the
// table does not mark received, in ascending order.
inline void send_requested_chunks(answer_path& path, const unsigned char* table)
{
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k)
        if (chunk_requested(table, k))
            send_chunk(path, k);
    flush_answer(path);
}
