// SPDX-License-Identifier: MIT
// The server's send path: chunk datagrams read from the data file and sent
// to the last requester, either all 1024 of them (the full answer) or those
// a retransmit request asks for (the selective answer).
//
// Every answer leaves exactly as one send per chunk would send it: the same
// datagrams, the same bytes, the same order. Datagrams are built side by side
// and handed to the kernel in few calls: runs of equal size as one buffer the
// kernel cuts into datagrams (UDP segmentation offload), or, where the kernel
// refuses that, with one sendmmsg call per batch. A datagram the kernel
// refuses is skipped, like one lost on the way: the client's next quiet
// period asks for it again.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

#include "protocol.h"
#include "request_table.h"

// What the server holds for its whole run.
struct server_io {
    int socket_fd = -1;
    // "ugbits.txt", a regular file, open for reading.
    FILE* data_file = nullptr;
    // Where every datagram of an answer goes: the source of the last request.
    sockaddr_in requester_addr{};
    socklen_t requester_addr_len = 0;
    // One spare byte: a zero is written after every datagram received.
    unsigned char recv_buffer[DATAGRAM_MAX + 1];
    unsigned char request_table[REQUEST_TABLE_SIZE];
    // The chunk numbers a retransmit request asks for.
    int requested_chunks[CHUNK_COUNT];
    // Kilobits a second that answers leave at; 0: as fast as the socket
    // takes them.
    long send_rate_kbit = 0;
};

// Gives the open data file a larger read buffer than stdio's own, so that
// an answer reads the file in few system calls and the seeks of a selective
// answer mostly land inside what was read. Every answer still reads the file
// afresh. Called once, before the first answer; false if refused.
bool buffer_data_file(server_io& io);

// Queues chunk k, read from its own place in the data file (past the end of
// the file the datagram is shorter, down to its header alone). The answer
// that calls this sends what is still queued at its end.
void send_chunk(server_io& io, int k);

// The answer to an initial send request: every chunk, read front to back.
void send_full_answer(server_io& io);

// The answer to a retransmit request whose table has been copied into
// io.request_table: every chunk it does not mark received, in ascending order.
void send_selective_answer(server_io& io);

// Whether runs of datagrams still go out with segmentation offload; it stops
// for good the first time the kernel refuses it.
bool segmentation_offload_in_use();
// Sends every later answer with sendmmsg only (for comparisons).
void stop_segmentation_offload();
