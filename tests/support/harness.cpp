// SPDX-License-Identifier: MIT
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "expected_output.h"
#include "protocol.h"

namespace harness {

namespace {

// Appends the text for the current errno, so it has to be called before anything else can change
// errno. Callers that close descriptors first save errno and put it back.
[[noreturn]] void die(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The file must already exist, as there is no O_CREAT. The text goes out in a single write, which
// the kernel's id map files require, and a short write counts as failure.
bool write_text(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// The server hands runs of datagrams to the kernel as one buffer to be cut
// into datagrams (UDP segmentation offload). A real network card cuts them
// before they reach the wire; loopback would pass the buffer on whole and
// let the receiving socket cut it, so that firewall rules and captures on the
// way in would see one packet for many datagrams. Limiting loopback to one
// segment per packet makes the kernel cut them before they leave, as on a
// real link.
bool cut_datagrams_before_loopback()
{
    // The result is 0 only when the shell found ip and ip itself succeeded, so a missing tool is a
    // failure as well.
    return std::system("ip link set dev lo gso_max_segs 1") == 0;
}

bool bring_loopback_up()
{
    if (!cut_datagrams_before_loopback())
        return false;
    // Interface ioctls need some socket as a handle; nothing is sent through this one.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    // The request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    // The flags are read first so that adding IFF_UP keeps the others. If the read failed, ok
    // keeps the set call below from running.
    request.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool enter_private_network()
{
    // Needs privilege. Once it succeeds, the loopback set-up alone decides the result and no user
    // namespace is tried.
    if (unshare(CLONE_NEWNET) == 0)
        return bring_loopback_up();
    // Taken before the user namespace exists: the maps below need the ids as seen from outside,
    // and inside an unmapped namespace these calls no longer report them.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    // An unprivileged process may write gid_map only after setgroups is denied. The result is not
    // checked here, since a refusal shows up in the gid_map write.
    write_text("/proc/self/setgroups", "deny");
    // For uid 1000 the line is "0 1000 1": id 0 inside stands for 1000 outside, for a range of one
    // id. Being id 0 is what lets the ip command keep its capabilities across exec, which it needs
    // to change the interface.
    if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")
        || !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return false;
    return bring_loopback_up();
}

bool receive_queue_granted(std::string* why)
{
    // The client's request, and what the kernel reports for it when granted
    // in full: it books twice the size asked for, for its own overhead.
    constexpr int QUEUE_BYTES = 4 * 1024 * 1024;
    // 2 * 4194304 = 8388608 bytes; anything less reported means the request was cut down.
    constexpr int GRANTED_REPORT = 2 * QUEUE_BYTES;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("cannot create a UDP socket: ") + std::strerror(errno);
        return false;
    }
    int granted = 0;
    socklen_t length = sizeof(granted);
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &QUEUE_BYTES, sizeof(QUEUE_BYTES));
    // The setsockopt results are ignored because the size read back decides. SO_RCVBUFFORCE may
    // exceed rmem_max but needs privilege, so it is tried only when the plain request fell short.
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 && granted < GRANTED_REPORT) {
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &QUEUE_BYTES, sizeof(QUEUE_BYTES));
        // getsockopt writes the length back, so it is set again before the second call.
        length = sizeof(granted);
        (void)getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length);
    }
    close(fd);
    // When the size could not be read at all, granted is still 0 and the queue counts as not
    // granted.
    if (granted >= GRANTED_REPORT)
        return true;
    // Stays "unknown" when the file cannot be opened, because a failed extraction then leaves the
    // string alone.
    std::string rmem_max = "unknown";
    std::ifstream in("/proc/sys/net/core/rmem_max");
    in >> rmem_max;
    *why = "the end-to-end tests need a 4 MiB UDP receive queue, granted here only to "
           "privileged processes (net.core.rmem_max is " + rmem_max
           + "): run them as root or set sysctl -w net.core.rmem_max=4194304";
    return false;
}

void run_command(const std::vector<std::string>& argv)
{
    // The pointers refer to the strings in argv, which outlive the spawn. argv must not be empty,
    // as args[0] is the program to look up.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string line;
    for (const std::string& a : argv)
        line += (line.empty() ? "" : " ") + a;
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, which is why die is not used
    // for it.
    int error = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (error != 0)
        throw std::runtime_error("cannot run " + line + ": " + std::strerror(error));
    int status = 0;
    // Death by a signal counts as failure too, not just a non-zero exit code.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(line + " failed");
}

void add_local_address(const std::string& address)
{
    run_command({"ip", "address", "add", address + "/32", "dev", "lo"});
}

std::string make_temp_dir()
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one. mkdtemp replaces the X characters in place,
    // hence the writable, terminated copy below.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ugbits-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        die("mkdtemp");
    return buffer.data();
}

void remove_tree(const std::string& path)
{
    // FTW_DEPTH visits a directory after its contents, so it is empty when removed. FTW_PHYS
    // removes symbolic links themselves instead of following them out of the tree. The first
    // failed removal ends the walk, and the result is ignored.
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string& path, const bytes& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    if (!out)
        die("write " + path);
}

bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die("cannot read " + path);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void rewrite_in_place(const std::string& path, const bytes& content)
{
    // Without O_CREAT and O_TRUNC a missing file is an error, and an old tail survives: 4 bytes
    // written over a 10-byte file leave its last 6 in place.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        die("open " + path);
    std::size_t done = 0;
    while (done < content.size()) {
        // A write may take only part of the data; the next round goes on at offset done.
        ssize_t n = pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        // Zero counts as failure as well, since retrying without progress could loop forever.
        if (n <= 0) {
            int error = errno;
            close(fd);
            errno = error;
            die("pwrite " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close.
    if (close(fd) != 0)
        die("close " + path);
}

bool file_exists(const std::string& path)
{
    struct stat st{};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    // regular_file_size uses stat and looks at the target instead.
    return lstat(path.c_str(), &st) == 0;
}

long regular_file_size(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long>(st.st_size) : -1;
}

bytes random_bytes(std::size_t size, unsigned seed)
{
    // The standard fixes this generator's sequence, so a seed gives the same bytes on every
    // platform. Each byte is the low 8 bits of one output.
    std::mt19937 generator(seed);
    bytes out(size);
    for (auto& b : out)
        b = static_cast<unsigned char>(generator());
    return out;
}

// Copies what a program writes to its pseudo-terminal into its stdout file
// until the last holder of the terminal's other side has closed it.
struct terminal_copy {
    // Set by the detached copier thread and polled by finish_terminal_copy. Both hold the state
    // through a shared_ptr, so it outlives whichever ends first.
    std::atomic<bool> done{false};
};

namespace {

// Opens a pseudo-terminal pair that passes bytes through as they are (no
// "\r" before each "\n", no echo). Returns the controlling side; the other
// side, open, goes into slave. Both are close-on-exec.
int open_raw_terminal(int& slave)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        die("posix_openpt");
    char path[128];
    slave = -1;
    termios mode{};
    // The order matters: the other side can be opened only after grantpt and unlockpt. A failure
    // at any step lands in the one clean-up below, where slave is still -1 if it was never opened.
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, path, sizeof(path)) != 0
        || (slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0 || tcgetattr(slave, &mode) != 0
        || (cfmakeraw(&mode), tcsetattr(slave, TCSANOW, &mode)) != 0) {
        int error = errno;
        close(master);
        if (slave >= 0)
            close(slave);
        errno = error;
        die("pseudo-terminal set-up");
    }
    return master;
}

// Runs on a detached thread, so path and state are taken by value. It owns master and closes it.
void copy_terminal(int master, std::string path, std::shared_ptr<terminal_copy> state)
{
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    char buffer[4096];
    for (;;) {
        ssize_t n = read(master, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        // EIO: every holder of the other side has closed it.
        if (n <= 0)
            break;
        // When the file could not be opened, reading goes on regardless, so the program does not
        // block on a full terminal.
        if (out >= 0 && write(out, buffer, static_cast<std::size_t>(n)) != n)
            break;
    }
    if (out >= 0)
        close(out);
    close(master);
    // Set last, after the file is closed: whoever sees done finds the complete output.
    state->done = true;
}

// After the program was reaped: what it left in its terminal reaches its
// stdout file before anyone reads that.
void finish_terminal_copy(program& p)
{
    if (!p.terminal)
        return;
    timespec start = now();
    // Bounded, because a process the program left behind may still hold the terminal, and the
    // copier would then not reach its end.
    while (!p.terminal->done && seconds_since(start) < 2.0)
        usleep(1000);
}

}  // namespace

program start_program(const std::string& binary, const std::string& cwd, const std::string& log_dir,
                      const launch_options& options)
{
    // Together with the process id this gives each start its own pair of files, also when forked
    // test processes share a log_dir: process 4242 writes 4242-1.out, then 4242-2.out.
    static int serial = 0;
    program p;
    std::string stem = log_dir + "/" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    p.stdout_path = stem + ".out";
    p.stderr_path = stem + ".err";
    // The parent holds the terminal's other side until the child has it:
    // until then the copier would read the end of its output.
    int slave = -1;
    int master = options.terminal ? open_raw_terminal(slave) : -1;
    if (master >= 0)
        write_file(p.stdout_path, {});  // there from the start, as for a program writing to it
    // Read before the fork so the child can compare it with getppid: a parent that died before
    // prctl took effect would send no death signal.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        if (master >= 0) {
            close(master);
            close(slave);
        }
        die("fork");
    }
    if (pid == 0) {
        // A test that aborts never reaches its clean-up: its programs end
        // with it rather than run on.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(126);
        // The log files are opened before chdir, so a relative log_dir is resolved from the test's
        // directory, while a relative binary is resolved from cwd.
        int in = open("/dev/null", O_RDONLY);
        int out = master >= 0 ? slave : open(p.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(p.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // dup2 copies do not carry close-on-exec, so the terminal survives exec as descriptor 1
        // while the original descriptor closes. Status 126 reports a failed set-up, 127 a failed
        // exec.
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0
            || chdir(cwd.c_str()) != 0)
            _exit(126);
        // The environment is changed in the child only; the test process keeps its own.
        if (!options.preload.empty()) {
            setenv("LD_PRELOAD", options.preload.c_str(), 1);
            // A sanitized program wants its runtime first; the preloaded
            // library only wraps one call and does not mind.
            const char* asan = std::getenv("ASAN_OPTIONS");
            // Options already set are kept and this one is appended: "a=1" becomes
            // "a=1:verify_asan_link_order=0".
            std::string merged = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
            setenv("ASAN_OPTIONS", merged.c_str(), 1);
        }
        if (!options.fail_first.empty())
            setenv("FAIL_FIRST_CALL", options.fail_first.c_str(), 1);
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    p.pid = pid;
    if (master >= 0) {
        // While the parent kept this open, the copier would not see the terminal's end even after
        // the program exited.
        close(slave);
        p.terminal = std::make_shared<terminal_copy>();
        std::thread(copy_terminal, master, p.stdout_path, p.terminal).detach();
    }
    return p;
}

std::string read_stdout(const program& p)
{
    bytes b = read_file(p.stdout_path);
    return std::string(b.begin(), b.end());
}

std::string read_stderr(const program& p)
{
    bytes b = read_file(p.stderr_path);
    return std::string(b.begin(), b.end());
}

timespec now()
{
    // The monotonic clock keeps deadlines right when the system time is changed.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

double seconds_since(const timespec& start)
{
    timespec t = now();
    // The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s is 2 - 0.8 = 1.2.
    return static_cast<double>(t.tv_sec - start.tv_sec) + static_cast<double>(t.tv_nsec - start.tv_nsec) / 1e9;
}

namespace {

bool wait_for_text(const std::string& path, const std::string& text, double seconds)
{
    timespec start = now();
    for (;;) {
        // The whole file is read again each round, so text that arrives in several writes is still
        // found. A file the child has not created yet reads as empty.
        std::ifstream in(path, std::ios::binary);
        std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (seen.find(text) != std::string::npos)
            return true;
        // Tested after the search, so the file is examined at least once even with a limit of 0
        // seconds.
        if (seconds_since(start) >= seconds)
            return false;
        usleep(5000);
    }
}

}  // namespace

bool wait_for_output(const program& p, const std::string& text, double seconds)
{
    return wait_for_text(p.stdout_path, text, seconds);
}

bool wait_for_stderr(const program& p, const std::string& text, double seconds)
{
    return wait_for_text(p.stderr_path, text, seconds);
}

int wait_exit(program& p, double seconds)
{
    // Already reaped, here or by stop_program: the recorded status is returned, so a repeated call
    // is harmless.
    if (p.pid < 0)
        return p.exit_status;
    timespec start = now();
    for (;;) {
        int status = 0;
        pid_t r = waitpid(p.pid, &status, WNOHANG);
        if (r == p.pid) {
            p.pid = -1;
            // A program killed by SIGKILL (9) gives 137.
            p.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            finish_terminal_copy(p);
            return p.exit_status;
        }
        if (seconds_since(start) >= seconds)
            return -1;
        usleep(5000);
    }
}

void stop_program(program& p)
{
    if (p.pid < 0)
        return;
    // A child that has already ended keeps its process id until it is reaped, so the signal cannot
    // hit another process, and its own exit status is the one recorded.
    kill(p.pid, SIGKILL);
    int status = 0;
    waitpid(p.pid, &status, 0);
    p.pid = -1;
    p.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    finish_terminal_copy(p);
}

program start_server(const std::string& server_binary, const std::string& dir, const bytes& content,
                     const launch_options& options)
{
    write_file(dir + "/ugbits.txt", content);
    program p = start_program(server_binary, dir, dir, options);
    // Only the output is watched, so a server that exits early is still waited for until the 10 s
    // are over.
    if (!wait_for_output(p, expected::SERVER_SETUP, 10.0)) {
        stop_program(p);
        throw std::runtime_error("server did not start: " + read_stderr(p));
    }
    return p;
}

sockaddr_in loopback_address(int port) { return ipv4_address("127.0.0.1", port); }

sockaddr_in ipv4_address(const std::string& address, int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton returns 0 for malformed text without setting errno, so die would add an unrelated
    // message.
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    return addr;
}

int udp_socket(int bind_port, const std::string& address)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    // Test peers collect whole answers; give them room for one.
    int queue = 4 * 1024 * 1024;
    // The forced size is tried first; without the privilege for it, the plain request is capped by
    // rmem_max.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof(queue)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof(queue));
    sockaddr_in addr = ipv4_address(address, bind_port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        die("bind " + address + ":" + std::to_string(bind_port));
    }
    return fd;
}

void send_to(int fd, const sockaddr_in& to, const void* data, std::size_t length)
{
    ssize_t sent = sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (sent != static_cast<ssize_t>(length))
        die("sendto");
}

ssize_t receive(int fd, unsigned char* buffer, std::size_t capacity, int timeout_ms, sockaddr_in* from)
{
    pollfd pfd{fd, POLLIN, 0};
    // A poll error gives -1 just as a timeout does, and from is then left untouched.
    int ready = poll(&pfd, 1, timeout_ms);
    if (ready <= 0)
        return -1;
    sockaddr_in source{};
    socklen_t len = sizeof(source);
    // MSG_TRUNC makes the result the datagram's real length, which can exceed capacity, so callers
    // must cap it before reading the buffer. An empty datagram gives 0, distinct from -1.
    ssize_t n = recvfrom(fd, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&source), &len);
    if (from)
        *from = source;
    return n;
}

bool udp_socket_on_port(int local_port, udp_socket_state& state)
{
    // A dual-stack IPv6 socket serves IPv4 peers too.
    for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream table(path);
        std::string line;
        while (std::getline(table, line)) {
            udp_socket_state s{};
            // The heading fails to parse and is skipped. state is written only on a match, and the
            // first match wins, with the IPv4 table read first.
            if (parse_proc_net_udp_line(line, s) && s.local_port == local_port) {
                state = s;
                return true;
            }
        }
    }
    return false;
}

namespace {

chunk as_chunk(const unsigned char* buffer, std::size_t kept)
{
    chunk c;
    // A datagram too short for a header is kept with number -1, so it shows up in comparisons
    // instead of vanishing. One that is just a header has its number and an empty payload.
    c.number = kept >= HEADER_SIZE ? parse_chunk_number(buffer) : -1;
    if (kept > HEADER_SIZE)
        c.payload.assign(buffer + HEADER_SIZE, buffer + kept);
    return c;
}

}  // namespace

std::vector<chunk> collect_answer(int fd, std::size_t expected, std::vector<sockaddr_in>* sources)
{
    std::vector<chunk> out;
    // The 64 spare bytes let an oversized datagram appear longer than allowed instead of being cut
    // to a valid size.
    unsigned char buffer[DATAGRAM_MAX + 64];
    timespec start = now();
    for (;;) {
        int wait_ms = IDLE_CHECK_MS;
        // Until the count is reached, the wait is what remains of the overall deadline: after 2.5
        // s, 10000 - 2500 = 7500 ms. After that each further datagram starts a new idle wait, and
        // the first silent one ends the loop.
        if (out.size() < expected) {
            wait_ms = ANSWER_DEADLINE_MS - static_cast<int>(seconds_since(start) * 1000);
            if (wait_ms <= 0)
                break;
        }
        sockaddr_in source{};
        ssize_t n = receive(fd, buffer, sizeof(buffer), wait_ms, &source);
        if (n < 0)
            break;
        std::size_t kept = std::min(static_cast<std::size_t>(n), sizeof(buffer));
        out.push_back(as_chunk(buffer, kept));
        if (sources != nullptr)
            sources->push_back(source);
    }
    return out;
}

bool nothing_arrives(int fd, int ms)
{
    unsigned char buffer[DATAGRAM_MAX + 64];
    // A datagram that does arrive is consumed and lost to later receives.
    return receive(fd, buffer, sizeof(buffer), ms) < 0;
}

std::vector<chunk> expected_chunks(const bytes& content, const std::vector<int>& numbers)
{
    std::vector<chunk> out;
    for (int k : numbers) {
        // Chunk numbers start at 1. With 1024-byte chunks and 2500 bytes of content, chunk 3
        // covers 2048 up to 2500, so 452 bytes; chunk 4 lies past the end and is listed with an
        // empty payload.
        std::size_t begin = static_cast<std::size_t>(k - 1) * CHUNK_SIZE;
        std::size_t end = begin + CHUNK_SIZE;
        chunk c{k, {}};
        if (begin < content.size())
            c.payload.assign(content.begin() + static_cast<long>(begin),
                             content.begin() + static_cast<long>(end < content.size() ? end : content.size()));
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<int> all_chunk_numbers()
{
    std::vector<int> out;
    for (int k = FIRST_CHUNK; k <= LAST_CHUNK; ++k)
        out.push_back(k);
    return out;
}

std::vector<int> numbers_of(const std::vector<chunk>& chunks)
{
    std::vector<int> out;
    for (const auto& c : chunks)
        out.push_back(c.number);
    return out;
}

bytes retransmit_request(const bytes& table)
{
    bytes out(RETRANSMIT_REQUEST_SIZE, 0);
    std::memcpy(out.data(), RETRANSMIT_TAG, TAG_SIZE);
    // The index in table is the chunk number, entry 0 included. Entries a short table lacks stay
    // zero, and those beyond the request's own table are ignored.
    for (int i = 0; i < REQUEST_TABLE_ENTRIES && i < static_cast<int>(table.size()); ++i)
        out[REQUEST_TABLE_OFFSET + i] = table[i];
    return out;
}

}  // namespace harness
