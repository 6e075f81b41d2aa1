// SPDX-License-Identifier: MIT
// Shared steps of the end-to-end tests: a private network per test process,
// temporary directories and files, the real programs as child processes, and
// plain UDP sockets for scripted peers. Every wait has a deadline.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "proc_net_udp.h"

namespace harness {

using bytes = std::vector<unsigned char>;

// Moves this process (and so every child it starts) into a network namespace
// of its own with only the loopback interface, up. Tries a plain network
// namespace first (root), then one inside a new user namespace. Returns false
// when neither is possible; the tests then share the host loopback and CTest
// runs them one at a time.
bool enter_private_network();

// Whether a socket here gets the 4 MiB receive queue the client asks for
// (SO_RCVBUF, then SO_RCVBUFFORCE, as the client does). Without it a whole
// unpaced answer does not fit and datagrams are dropped on arrival, which the
// exact-output tests would report as protocol faults. When it is not granted,
// why says so in one line naming the setting to change.
bool receive_queue_granted(std::string* why);

// Runs a command (argv[0] looked up in PATH) and waits for it. Throws when it
// cannot be run or does not exit with status 0.
void run_command(const std::vector<std::string>& argv);

// Adds an IPv4 address ("192.0.2.1") to this namespace's loopback interface,
// so that it is a local address other than 127.0.0.1.
void add_local_address(const std::string& address);

// A new empty directory under the system's temporary directory.
std::string make_temp_dir();
void remove_tree(const std::string& path);

void write_file(const std::string& path, const bytes& content);
// Throws when the file cannot be read, so a missing file never compares
// equal to empty content.
bytes read_file(const std::string& path);
// Writes content over the start of the existing file at path, as an editor
// saving in place does: the same file, not a new one put in its place.
void rewrite_in_place(const std::string& path, const bytes& content);
bool file_exists(const std::string& path);
// Size of the regular file at path; -1 when it is missing or not a regular
// file.
long regular_file_size(const std::string& path);

// Deterministic pseudo-random content.
bytes random_bytes(std::size_t size, unsigned seed);

struct terminal_copy;

struct program {
    pid_t pid = -1;
    std::string stdout_path;
    std::string stderr_path;
    int exit_status = -1;  // set once reaped: exit code, or 128 + signal
    // For a program whose standard output is a pseudo-terminal: the copier
    // of what it writes there into stdout_path.
    std::shared_ptr<terminal_copy> terminal;
};

// Ways to start a program in a harsher world than usual.
struct launch_options {
    std::string preload;     // a shared library to LD_PRELOAD, when not empty
    std::string fail_first;  // FAIL_FIRST_CALL for that library
    // Standard output on a pseudo-terminal, as a person running the program
    // sees it: C stdio then flushes each line, whatever the program does
    // about buffering. What it writes there still lands in stdout_path.
    bool terminal = false;
};

// Options that make the program's call of that name fail ("recvfrom",
// "recvmsg#2", "socket", "pread@OFFSET"), or give it one of the preloaded
// module's faults (tests/support/fail_first_call.cpp).
launch_options failing(const std::string& call);

// Starts binary with working directory cwd; its standard output and error go
// to files in log_dir. Standard input is /dev/null.
program start_program(const std::string& binary, const std::string& cwd, const std::string& log_dir,
                      const launch_options& options = {});

std::string read_stdout(const program& p);
std::string read_stderr(const program& p);

// Waits until the program's standard output (or error) contains text. False
// on timeout.
bool wait_for_output(const program& p, const std::string& text, double seconds);
bool wait_for_stderr(const program& p, const std::string& text, double seconds);

// Waits for the program to end; returns its exit status, or -1 on timeout
// (the program is then still running).
int wait_exit(program& p, double seconds);

// Ends the program (SIGKILL) and reaps it, if it is still running.
void stop_program(program& p);

// The real server, started in a directory holding ugbits.txt with content
// (and the given launch options), and waited for until it has printed its
// start-up lines; throws when it does not within 10 s.
program start_server(const std::string& server_binary, const std::string& dir, const bytes& content,
                     const launch_options& options = {});

// UDP sockets. Every one is close-on-exec: the programs a test starts never
// hold a test's socket.
sockaddr_in loopback_address(int port);
sockaddr_in ipv4_address(const std::string& address, int port);
// Bound to address:bind_port (bind_port 0: any free port), with a receive
// queue that holds a whole answer.
int udp_socket(int bind_port, const std::string& address = "127.0.0.1");
void send_to(int fd, const sockaddr_in& to, const void* data, std::size_t length);
// Receives one datagram, waiting at most timeout_ms; returns its length (the
// full length, even if cut) or -1 on timeout.
ssize_t receive(int fd, unsigned char* buffer, std::size_t capacity, int timeout_ms, sockaddr_in* from = nullptr);

// The state of the UDP socket (IPv4, or IPv6 serving both) bound to
// local_port in this network, read from /proc/net/udp; false when there is
// none.
bool udp_socket_on_port(int local_port, udp_socket_state& state);

// One received chunk datagram: its number and payload.
struct chunk {
    int number;
    bytes payload;
};

inline bool operator==(const chunk& a, const chunk& b) { return a.number == b.number && a.payload == b.payload; }

// How long a test looks for datagrams beyond an answer's expected count. On
// loopback the datagrams of one answer follow one another within
// microseconds; this is where "nothing more arrives" is checked.
inline constexpr int IDLE_CHECK_MS = 150;

// Collects an answer of expected datagrams: receives until that many are in
// (or ANSWER_DEADLINE_MS passes), then for IDLE_CHECK_MS more, so a datagram
// too many is in the result as well. Where sources is given, each
// datagram's source address and port go there, in the same order.
inline constexpr int ANSWER_DEADLINE_MS = 10000;
std::vector<chunk> collect_answer(int fd, std::size_t expected, std::vector<sockaddr_in>* sources = nullptr);

// Whether no datagram arrives on fd within ms.
bool nothing_arrives(int fd, int ms);

// The chunk datagrams a correct server sends for content, in order, for the
// given chunk numbers (payload from offset (k-1)*1024, at most 1024 bytes).
std::vector<chunk> expected_chunks(const bytes& content, const std::vector<int>& numbers);
std::vector<int> all_chunk_numbers();
std::vector<int> numbers_of(const std::vector<chunk>& chunks);

// A retransmit request ("REQ", zero byte, entries 0..1023 of table).
bytes retransmit_request(const bytes& table_1025);

double seconds_since(const struct timespec& start);
struct timespec now();

}  // namespace harness
