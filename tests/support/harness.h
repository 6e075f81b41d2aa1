// Shared steps of the end-to-end tests: a private network per test process,
// temporary directories and files, the real programs as child processes, and
// plain UDP sockets for scripted peers. Every wait has a deadline.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace harness {

using bytes = std::vector<unsigned char>;

// Moves this process (and so every child it starts) into a network namespace
// of its own with only the loopback interface, up. Tries a plain network
// namespace first (root), then one inside a new user namespace. Returns false
// when neither is possible; the tests then share the host loopback and CTest
// runs them one at a time.
bool enter_private_network();

// A new empty directory under the system's temporary directory.
std::string make_temp_dir();
void remove_tree(const std::string& path);

void write_file(const std::string& path, const bytes& content);
bytes read_file(const std::string& path);
bool file_exists(const std::string& path);
long file_size(const std::string& path);  // -1 when missing

// Deterministic pseudo-random content.
bytes random_bytes(std::size_t size, unsigned seed);

struct program {
    pid_t pid = -1;
    std::string stdout_path;
    std::string stderr_path;
    int exit_status = -1;  // set once reaped: exit code, or 128 + signal
};

// Ways to start a program in a harsher world than usual.
struct launch_options {
    std::string preload;     // a shared library to LD_PRELOAD, when not empty
    std::string fail_first;  // FAIL_FIRST_CALL for that library
};

// Options that make the program's call of that name fail (see
// tests/support/fail_first_call.cpp).
launch_options failing(const std::string& call);

// Starts binary with working directory cwd; its standard output and error go
// to files in log_dir. Standard input is /dev/null.
program start_program(const std::string& binary, const std::string& cwd, const std::string& log_dir,
                      const launch_options& options = {});

std::string read_stdout(const program& p);
std::string read_stderr(const program& p);

// Waits until the program's standard output contains text. False on timeout.
bool wait_for_output(const program& p, const std::string& text, double seconds);

// Waits for the program to end; returns its exit status, or -1 on timeout
// (the program is then still running).
int wait_exit(program& p, double seconds);

// Ends the program (SIGKILL) and reaps it, if it is still running.
void stop_program(program& p);

// The real server, started in a directory holding ugbits.txt with content,
// and waited for until it has printed its start-up lines.
program start_server(const std::string& server_binary, const std::string& dir, const bytes& content);

// UDP sockets on 127.0.0.1.
sockaddr_in loopback_address(int port);
int udp_socket(int bind_port);  // bind_port 0: any free port
void send_to(int fd, const sockaddr_in& to, const void* data, std::size_t length);
// Receives one datagram, waiting at most timeout_ms; returns its length (the
// full length, even if cut) or -1 on timeout.
ssize_t receive(int fd, unsigned char* buffer, std::size_t capacity, int timeout_ms, sockaddr_in* from = nullptr);

// One received chunk datagram: its number and payload.
struct chunk {
    int number;
    bytes payload;
};

inline bool operator==(const chunk& a, const chunk& b) { return a.number == b.number && a.payload == b.payload; }

// Collects datagrams until none arrives for idle_ms (or max_count are in).
std::vector<chunk> collect_chunks(int fd, int idle_ms, std::size_t max_count = 100000);

// The chunk datagrams a correct server sends for content, in order, for the
// given chunk numbers (payload from offset (k-1)*1024, at most 1024 bytes).
std::vector<chunk> expected_chunks(const bytes& content, const std::vector<int>& numbers);
std::vector<int> all_chunk_numbers();

// A retransmit request ("REQ", zero byte, entries 0..1023 of table).
bytes retransmit_request(const bytes& table_1025);

double seconds_since(const struct timespec& start);
struct timespec now();

}  // namespace harness
