// SPDX-License-Identifier: MIT
// The server's send path: chunk datagrams read from the data file and sent
// to the requester, either all 1024 of them (the full answer) or those a
// retransmit request asks for (the selective answer).
//
// Every answer leaves exactly as one send per chunk would send it: the same
// datagrams, the same bytes, the same order, each from the local address the
// request was sent to. Datagrams are built side by side, their payloads read
// with one positional read per run of consecutive chunks straight into place,
// and handed to the kernel in few calls: runs of equal size as one buffer the
// kernel cuts into datagrams (UDP segmentation offload), or, where the device
// cannot, with one sendmmsg call per batch. A datagram the kernel refuses is
// skipped, like one lost on the way: the client's next quiet period asks for
// it again. So is a chunk whose bytes cannot be read.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>

#include "protocol.h"
#include "request_table.h"
#include "send_plan.h"

// Control data of every datagram of an answer: the local address it leaves
// from, and for an offload send the segment size.
inline constexpr std::size_t SEND_CONTROL_BYTES = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(unsigned short));

// Datagrams waiting to be handed to the kernel: datagram i is built in
// datagrams[i], sizes[i] bytes long, and described by iov[i] and messages[i].
struct send_batch {
    unsigned char datagrams[GSO_MAX_SEGMENTS][DATAGRAM_MAX];
    std::size_t sizes[GSO_MAX_SEGMENTS];
    iovec iov[GSO_MAX_SEGMENTS];
    mmsghdr messages[GSO_MAX_SEGMENTS];
    int queued = 0;
};

// What the server holds for its whole run.
struct server_io {
    int socket_fd = -1;
    // "ugbits.txt", a regular file, open for reading; every chunk is read at
    // its own offset when it is sent.
    int data_fd = -1;
    // Where every datagram of an answer goes: the source of the last request.
    sockaddr_in requester_addr{};
    socklen_t requester_addr_len = 0;
    // The local address that request was sent to; every datagram of the
    // answer leaves from it, since a client takes chunks only from the
    // address it asked.
    in_addr local_addr{};
    // One spare byte: a zero is written after every datagram received.
    unsigned char recv_buffer[DATAGRAM_MAX + 1];
    // Where the receive puts the request's destination address.
    alignas(cmsghdr) unsigned char recv_control[CMSG_SPACE(sizeof(in_pktinfo))];
    unsigned char request_table[REQUEST_TABLE_SIZE];
    // The chunk numbers the current answer sends, ascending.
    int answer_chunks[CHUNK_COUNT];
    // Whether runs of datagrams go out with segmentation offload: decided at
    // start-up by what the kernel knows, and cleared for good only when a
    // device refuses it, never by what one destination does.
    bool offload = false;
    send_batch batch;
    alignas(cmsghdr) unsigned char send_control[SEND_CONTROL_BYTES];
};

// Chunks of one answer that were not sent because the data file could not be
// read for them; the client asks for them again as for lost datagrams.
struct read_failure {
    int unsent = 0;       // how many chunks
    int first_chunk = 0;  // the first of them
    int error = 0;        // the system's reason; 0 when a read stopped short of the file's size
};

// Adds the chunks one burst of an answer left unsent to what the answer's
// earlier bursts left: the first of them, and its reason, stay the earliest.
inline void add_read_failure(read_failure& answer, const read_failure& burst)
{
    if (burst.unsent == 0)
        return;
    if (answer.unsent == 0) {
        answer.first_chunk = burst.first_chunk;
        answer.error = burst.error;
    }
    answer.unsent += burst.unsent;
}

// Asks the kernel whether it can segment datagrams for this socket, and
// notes the answer in io.offload. Called once, at start-up.
void decide_segmentation_offload(server_io& io);

// The answer to an initial send request: every chunk, front to back. Each
// answer reads what the file holds when it is sent.
read_failure send_full_answer(server_io& io);

// The answer to a retransmit request whose table has been copied into
// io.request_table: every chunk it does not mark received, in ascending order.
read_failure send_selective_answer(server_io& io);

// One burst of a paced answer, sent at once: the listed chunks (ascending)
// to io.requester_addr from io.local_addr. *wire_bytes_sent gets the bytes
// handed to the kernel, headers included, which is what the answer's
// schedule counts; when the burst is due is the scheduler's business.
read_failure send_burst(server_io& io, const int* chunks, int count, long long* wire_bytes_sent);
