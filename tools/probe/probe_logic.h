// SPDX-License-Identifier: MIT
// Pure decisions of ugbits-probe: reading its command line, building the one
// request it sends, judging each datagram that comes back and wording the
// outcome. No sockets here, so the unit tests reach all of it directly.
#pragma once

#include <arpa/inet.h>
#include <time.h>  // before linux/errqueue.h, which uses timespec

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "protocol.h"

inline constexpr int DEFAULT_TIMEOUT_MS = 1000;
inline constexpr int MAX_TIMEOUT_MS = 3600000;
inline constexpr char PROBE_USAGE[] = "usage: ugbits-probe [-t TIMEOUT_MS] ADDRESS";

// What --help prints on standard output: the usage line, then what each exit
// status means, so that a health loop can act on it.
inline constexpr char PROBE_HELP[] =
    "usage: ugbits-probe [-t TIMEOUT_MS] ADDRESS\n"
    "\n"
    "Asks the server at ADDRESS, UDP port 60019, for its last chunk alone (one\n"
    "datagram each way) and waits up to TIMEOUT_MS milliseconds (default 1000)\n"
    "for it.\n"
    "\n"
    "Exit status:\n"
    "  0  the server answered with the right chunk from ADDRESS port 60019\n"
    "  1  refused (the host answered that nothing listens on the port), the\n"
    "     host cannot be reached, only wrong answers came, or a system call\n"
    "     failed: the server is down; one line on standard error says which\n"
    "  2  usage error\n"
    "  3  no answer within the time-out from a host that did not refuse: the\n"
    "     server may be busy, stopped or cut off; ask again before calling it\n"
    "     dead\n";

// The exit statuses: a health loop takes a server out at once on
// PROBE_DOWN, and only after a while of PROBE_NO_ANSWER, which a server
// with a long queue of requests ahead of the probe also gives.
inline constexpr int PROBE_ANSWERED = 0;
inline constexpr int PROBE_DOWN = 1;
inline constexpr int PROBE_USAGE_ERROR = 2;
inline constexpr int PROBE_NO_ANSWER = 3;
static_assert(PROBE_NO_ANSWER != PROBE_DOWN && PROBE_NO_ANSWER != PROBE_USAGE_ERROR && PROBE_DOWN == EXIT_FAILURE,
              "each outcome has a status of its own; a failed system call (exit 1) is a failure");

struct probe_options {
    sockaddr_in server;  // ADDRESS at SERVER_PORT
    int timeout_ms;
    bool help;           // --help: print PROBE_HELP, probe nothing
};

// A whole number of milliseconds from 1 to MAX_TIMEOUT_MS, digits only.
// Returns it, or 0 when text is anything else.
inline int parse_timeout_ms(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        value = value * 10 + (*p - '0');
        if (value > MAX_TIMEOUT_MS)
            return 0;
    }
    return static_cast<int>(value);
}

// Reads "[-t TIMEOUT_MS] ADDRESS" (also "-tTIMEOUT_MS", and "--" before
// ADDRESS). Returns true with options filled in, or false with a short
// reason in error (room for error_size bytes).
inline bool parse_probe_options(int argc, const char* const* argv, probe_options& options, char* error,
                                std::size_t error_size)
{
    std::memset(&options, 0, sizeof(options));
    options.timeout_ms = DEFAULT_TIMEOUT_MS;
    const char* address = nullptr;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!options_done && std::strcmp(arg, "--") == 0) {
            options_done = true;
        } else if (!options_done && (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)) {
            options.help = true;
            return true;
        } else if (!options_done && arg[0] == '-' && arg[1] == 't') {
            const char* value = arg[2] != '\0' ? arg + 2 : (i + 1 < argc ? argv[++i] : nullptr);
            if (value == nullptr) {
                std::snprintf(error, error_size, "option -t needs a value");
                return false;
            }
            options.timeout_ms = parse_timeout_ms(value);
            if (options.timeout_ms == 0) {
                std::snprintf(error, error_size, "TIMEOUT_MS must be a whole number from 1 to %d, not \"%s\"",
                              MAX_TIMEOUT_MS, value);
                return false;
            }
        } else if (!options_done && arg[0] == '-' && arg[1] != '\0') {
            std::snprintf(error, error_size, "unknown option \"%s\"", arg);
            return false;
        } else if (address == nullptr) {
            address = arg;
        } else {
            std::snprintf(error, error_size, "unexpected argument \"%s\"", arg);
            return false;
        }
    }
    if (address == nullptr) {
        std::snprintf(error, error_size, "missing ADDRESS");
        return false;
    }
    options.server.sin_family = AF_INET;
    options.server.sin_port = htons(SERVER_PORT);
    if (inet_pton(AF_INET, address, &options.server.sin_addr) != 1) {
        std::snprintf(error, error_size, "\"%s\" is not a dotted-decimal IPv4 address", address);
        return false;
    }
    return true;
}

// The probe: a retransmit request that marks chunks 1 to 1023 received. The
// server answers it with chunk 1024 alone, which the table has no entry for:
// one datagram of at most 1028 bytes instead of a whole answer.
inline void build_probe_request(unsigned char* request)
{
    std::memcpy(request, RETRANSMIT_TAG, TAG_SIZE);
    request[TAG_SIZE] = 0;
    request[REQUEST_TABLE_OFFSET] = ENTRY_MISSING;  // entry 0 names no chunk
    std::memset(request + REQUEST_TABLE_OFFSET + FIRST_CHUNK, ENTRY_RECEIVED, REQUEST_TABLE_ENTRIES - FIRST_CHUNK);
}

enum class reply_kind { answer, other_source, not_the_answer };

// What a received datagram is to the probe: the answer is chunk 1024 ("1024"
// and up to 1024 payload bytes) from the server's address and port, exactly
// what a client would take as that chunk. A datagram from anywhere else is
// other_source; one from the server that is not chunk 1024, not_the_answer.
inline reply_kind classify_reply(const unsigned char* datagram, std::size_t length, const sockaddr_in& from,
                                 socklen_t from_len, const sockaddr_in& server)
{
    if (from_len != sizeof(sockaddr_in) || from.sin_family != AF_INET
        || from.sin_addr.s_addr != server.sin_addr.s_addr || from.sin_port != server.sin_port)
        return reply_kind::other_source;
    if (length < static_cast<std::size_t>(HEADER_SIZE) || length > static_cast<std::size_t>(DATAGRAM_MAX))
        return reply_kind::not_the_answer;
    if (parse_chunk_number(datagram) != LAST_CHUNK)
        return reply_kind::not_the_answer;
    return reply_kind::answer;
}

// What an error the kernel queued for the probe's socket (IP_RECVERR) says
// about the server: refused when the host itself answered "port
// unreachable" (nothing listens on the port), unreachable for any other
// ICMP destination-unreachable or time-exceeded report (no route, no host
// answering on its link), other for the rest (a local error).
enum class error_kind { refused, unreachable, other };

inline error_kind classify_error(const sock_extended_err& error)
{
    if (error.ee_origin != SO_EE_ORIGIN_ICMP)
        return error_kind::other;
    if (error.ee_type == ICMP_DEST_UNREACH && error.ee_code == ICMP_PORT_UNREACH)
        return error_kind::refused;
    if (error.ee_type == ICMP_DEST_UNREACH || error.ee_type == ICMP_TIME_EXCEEDED)
        return error_kind::unreachable;
    return error_kind::other;
}

// The line printed for a refusal: "ugbits-probe: refused: nothing listens on
// 192.0.2.7:60019", with "(said by ...)" when the refusal came from another
// address than the one asked, as it does through a balancer. Always
// terminated.
inline void format_refused(char* line, std::size_t size, const probe_options& options, const sockaddr_in& offender)
{
    char server[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &options.server.sin_addr, server, sizeof(server));
    if (offender.sin_family == AF_INET && offender.sin_addr.s_addr != options.server.sin_addr.s_addr) {
        char by[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &offender.sin_addr, by, sizeof(by));
        std::snprintf(line, size, "ugbits-probe: refused: nothing listens on %s:%d (said by %s)", server,
                      SERVER_PORT, by);
    } else {
        std::snprintf(line, size, "ugbits-probe: refused: nothing listens on %s:%d", server, SERVER_PORT);
    }
}

// Milliseconds (rounded up) from now until deadline; 0 once it has passed.
inline int milliseconds_left(const timespec& deadline, const timespec& now)
{
    long long ns = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL
                   + (static_cast<long long>(deadline.tv_nsec) - now.tv_nsec);
    if (ns <= 0)
        return 0;
    return static_cast<int>((ns + 999999) / 1000000);
}

inline timespec add_milliseconds(const timespec& start, int ms)
{
    timespec t = start;
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// What came back before the deadline besides the answer.
struct ignored_replies {
    int other_source;     // datagrams from another address or port
    sockaddr_in last_other;  // the source of the last of them
    int not_the_answer;   // datagrams from the server that were not chunk 1024
};

// The exit status when the time-out passed without the answer: only wrong
// answers came (a server or balancer that answers, but not as a client
// needs) is a failure like a refusal; silence is PROBE_NO_ANSWER.
inline int no_answer_status(const ignored_replies& ignored)
{
    return ignored.other_source > 0 || ignored.not_the_answer > 0 ? PROBE_DOWN : PROBE_NO_ANSWER;
}

// The one line printed when no answer came: what was waited for, for how
// long, and what arrived instead, e.g.
// "ugbits-probe: no answer from 192.0.2.7 port 60019 within 1000 ms; 1
// datagram from 192.0.2.8 port 60019 ignored". Always terminated.
inline void format_no_answer(char* line, std::size_t size, const probe_options& options,
                             const ignored_replies& ignored)
{
    char server[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &options.server.sin_addr, server, sizeof(server));
    int used = std::snprintf(line, size, "ugbits-probe: no answer from %s port %d within %d ms", server, SERVER_PORT,
                             options.timeout_ms);
    if (used < 0 || static_cast<std::size_t>(used) >= size)
        return;
    if (ignored.other_source > 0) {
        char other[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &ignored.last_other.sin_addr, other, sizeof(other));
        int more = ignored.other_source == 1
                       ? std::snprintf(line + used, size - used, "; 1 datagram from %s port %d ignored", other,
                                       ntohs(ignored.last_other.sin_port))
                       : std::snprintf(line + used, size - used,
                                       "; %d datagrams from other sources ignored (the last from %s port %d)",
                                       ignored.other_source, other, ntohs(ignored.last_other.sin_port));
        if (more < 0 || static_cast<std::size_t>(more) >= size - used)
            return;
        used += more;
    }
    if (ignored.not_the_answer > 0)
        std::snprintf(line + used, size - used, "; %d datagram%s from it that %s not chunk %d ignored",
                      ignored.not_the_answer, ignored.not_the_answer == 1 ? "" : "s",
                      ignored.not_the_answer == 1 ? "was" : "were", LAST_CHUNK);
}
