// server: serves the first 1 MiB of "ugbits.txt" over UDP port 60019.
//
// An initial send request ("INI") is answered with chunks 1 to 1024 back to
// back; a retransmit request ("REQ", a zero byte, the client's receipt table)
// with every chunk it does not mark received, plus the last chunk, which the
// table has no room for. The server keeps nothing about its clients between
// requests and runs until it is killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol.h"
#include "request_table.h"

namespace {

const char DATA_FILE_NAME[] = "ugbits.txt";

struct server_state {
    int socket_fd = -1;
    FILE* data_file = nullptr;
    sockaddr_in requester_addr{};
    socklen_t requester_addr_len = 0;
    // One spare byte: a zero is written after every datagram received.
    unsigned char recv_buffer[DATAGRAM_MAX + 1];
    unsigned char request_table[REQUEST_TABLE_SIZE];
    unsigned char chunk_buffer[CHUNK_SIZE];
    unsigned char send_buffer[DATAGRAM_MAX];
};

server_state state;

}  // namespace

// Result of the last receive: the datagram's length, or negative on failure.
ssize_t recv_size = 0;

namespace {

// Builds chunk datagram k from the n payload bytes in chunk_buffer and sends
// it to the last requester.
void send_chunk_datagram(int k, std::size_t n)
{
    format_chunk_header(k, state.send_buffer);
    std::memcpy(state.send_buffer + HEADER_SIZE, state.chunk_buffer, n);
    // A failed send is not retried: the client's next quiet period asks for
    // whatever did not arrive, exactly as for a datagram lost on the way.
    (void)sendto(state.socket_fd, state.send_buffer, HEADER_SIZE + n, 0,
                 reinterpret_cast<const sockaddr*>(&state.requester_addr), state.requester_addr_len);
}

// Sends chunk k, read from its own place in the data file. Past the end of
// the file the read gives fewer bytes, or none, and the datagram is shorter.
void send_chunk(int k)
{
    std::size_t n = 0;
    if (std::fseek(state.data_file, chunk_offset(k), SEEK_SET) == 0)
        n = std::fread(state.chunk_buffer, 1, CHUNK_SIZE, state.data_file);
    send_chunk_datagram(k, n);
}

// The answer to an initial send request: every chunk, read front to back.
void send_full_answer()
{
    std::rewind(state.data_file);
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k) {
        std::size_t n = std::fread(state.chunk_buffer, 1, CHUNK_SIZE, state.data_file);
        send_chunk_datagram(k, n);
    }
}

// The answer to a retransmit request: the chunks it does not mark received,
// in ascending order.
void send_selective_answer()
{
    copy_request_table(state.recv_buffer, static_cast<std::size_t>(recv_size), state.request_table);
    std::puts("Retransmit Request Received");
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k)
        if (chunk_requested(state.request_table, k))
            send_chunk(k);
}

// Receives one datagram into recv_buffer, noting where it came from.
void receive_request()
{
    state.requester_addr_len = sizeof(state.requester_addr);
    recv_size = recvfrom(state.socket_fd, state.recv_buffer, DATAGRAM_MAX, 0,
                         reinterpret_cast<sockaddr*>(&state.requester_addr), &state.requester_addr_len);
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

// Reports a failed start-up step with the system's reason and ends the run.
void fail(const char* what, int error)
{
    std::fprintf(stderr, "server: %s: %s\n", what, std::strerror(error));
    std::exit(EXIT_FAILURE);
}

}  // namespace

int main()
{
    // Status lines must reach a pipe or a file at once: whoever supervises the
    // server reads them while it runs, and it only ever ends by being killed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // 1. The socket.
    state.socket_fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (state.socket_fd < 0)
        fail("cannot create UDP socket", errno);
    std::puts("SETUP: Socket Created");

    // 2. Bound to every local address at the fixed port.
    if (bind_to_server_port(state.socket_fd) != 0) {
        int error = errno;
        char what[48];
        std::snprintf(what, sizeof(what), "cannot bind UDP port %d", SERVER_PORT);
        fail(what, error);
    }
    std::puts("SETUP: Bind Completed \n");

    // 3. The data file, held open for the whole run.
    state.data_file = std::fopen(DATA_FILE_NAME, "rb");
    if (state.data_file == nullptr)
        fail("cannot open \"ugbits.txt\" in the working directory", errno);

    // 4. One request at a time, for ever; each answer goes out whole before
    //    the next datagram is read.
    for (;;) {
        receive_request();
        if (recv_size < 0) {
            std::perror("Receive Failed");
            continue;
        }
        state.recv_buffer[recv_size] = 0;
        switch (classify_request(state.recv_buffer, static_cast<std::size_t>(recv_size))) {
        case request_kind::initial_send:
            std::puts("Initial Send Request Received");
            send_full_answer();
            break;
        case request_kind::retransmit:
            send_selective_answer();
            break;
        case request_kind::other:
            break;
        }
    }
}
