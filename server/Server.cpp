// server: serves the first 1 MiB of "ugbits.txt" over UDP port 60019.
//
// An initial send request ("INI") is answered with chunks 1 to 1024 back to
// back; a retransmit request ("REQ", a zero byte, the client's receipt table)
// with every chunk it does not mark received, plus the last chunk, which the
// table has no room for. The server keeps nothing about its clients between
// requests and runs until it is killed. The send path (send_chunk and the
// two answer loops) lives in answer.h.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "answer.h"
#include "protocol.h"
#include "request_table.h"

namespace {

const char DATA_FILE_NAME[] = "ugbits.txt";

struct server_state {
    // The socket, the data file, the requester's address and the buffers
    // that answers are built in.
    answer_path answer;
    // One spare byte: a zero is written after every datagram received.
    unsigned char recv_buffer[DATAGRAM_MAX + 1];
    unsigned char request_table[REQUEST_TABLE_SIZE];
};

server_state state;

}  // namespace

// Result of the last receive: the datagram's length, or negative on failure.
ssize_t recv_size = 0;

namespace {

// The answer to a retransmit request: the chunks it does not mark received,
// in ascending order (the last chunk always among them).
void send_selective_answer()
{
    copy_request_table(state.recv_buffer, static_cast<std::size_t>(recv_size), state.request_table);
    std::puts("Retransmit Request Received");
    send_requested_chunks(state.answer, state.request_table);
}

// Receives one datagram into recv_buffer, noting where it came from.
void receive_request()
{
    state.answer.requester_addr_len = sizeof(state.answer.requester_addr);
    recv_size = recvfrom(state.answer.socket_fd, state.recv_buffer, DATAGRAM_MAX, 0,
                         reinterpret_cast<sockaddr*>(&state.answer.requester_addr), &state.answer.requester_addr_len);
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
    state.answer.socket_fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (state.answer.socket_fd < 0)
        fail("cannot create UDP socket", errno);
    std::puts("SETUP: Socket Created");

    // 2. Bound to every local address at the fixed port.
    if (bind_to_server_port(state.answer.socket_fd) != 0) {
        int error = errno;
        char what[48];
        std::snprintf(what, sizeof(what), "cannot bind UDP port %d", SERVER_PORT);
        fail(what, error);
    }
    std::puts("SETUP: Bind Completed \n");

    // 3. The data file, held open for the whole run; answers from a regular
    //    file go out in batches.
    state.answer.data_file = std::fopen(DATA_FILE_NAME, "rb");
    if (state.answer.data_file == nullptr)
        fail("cannot open \"ugbits.txt\" in the working directory", errno);
    fit_batch_to_data_file(state.answer);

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
            send_full_answer(state.answer);
            break;
        case request_kind::retransmit:
            send_selective_answer();
            break;
        case request_kind::other:
            break;
        }
    }
}
