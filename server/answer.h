// The server's send path: chunk datagrams built from the data file and sent
// to the last requester. Kept apart from the request loop so that the CPU
// benchmark runs the very same answer loop into a socket of its own.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "protocol.h"
#include "request_table.h"

struct answer_path {
    int socket_fd = -1;
    FILE* data_file = nullptr;
    // Where every datagram of an answer goes: the source of the last request.
    sockaddr_in requester_addr{};
    socklen_t requester_addr_len = 0;
    unsigned char chunk_buffer[CHUNK_SIZE];
    unsigned char send_buffer[DATAGRAM_MAX];
};

// Builds chunk datagram k from the n payload bytes in chunk_buffer and sends
// it to the requester.
inline void send_chunk_datagram(answer_path& path, int k, std::size_t n)
{
    format_chunk_header(k, path.send_buffer);
    std::memcpy(path.send_buffer + HEADER_SIZE, path.chunk_buffer, n);
    // A failed send is not retried: the client's next quiet period asks for
    // whatever did not arrive, exactly as for a datagram lost on the way.
    (void)sendto(path.socket_fd, path.send_buffer, HEADER_SIZE + n, 0,
                 reinterpret_cast<const sockaddr*>(&path.requester_addr), path.requester_addr_len);
}

// Sends chunk k, read from its own place in the data file. Past the end of
// the file the read gives fewer bytes, or none, and the datagram is shorter.
inline void send_chunk(answer_path& path, int k)
{
    std::size_t n = 0;
    if (std::fseek(path.data_file, chunk_offset(k), SEEK_SET) == 0)
        n = std::fread(path.chunk_buffer, 1, CHUNK_SIZE, path.data_file);
    send_chunk_datagram(path, k, n);
}

// The answer to an initial send request: every chunk, read front to back.
inline void send_full_answer(answer_path& path)
{
    std::rewind(path.data_file);
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k) {
        std::size_t n = std::fread(path.chunk_buffer, 1, CHUNK_SIZE, path.data_file);
        send_chunk_datagram(path, k, n);
    }
}

// The answer to a retransmit request, once its table is read: every chunk the
// table does not mark received, in ascending order.
inline void send_requested_chunks(answer_path& path, const unsigned char* table)
{
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k)
        if (chunk_requested(table, k))
            send_chunk(path, k);
}
