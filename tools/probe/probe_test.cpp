// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe_logic.h"

namespace {

// Checks the probe's pure decisions without opening a socket: reading the command line, building
// the request, judging datagrams and queued errors, deadline arithmetic, and the wording and exit
// status of a failure. Apart from the request and deadline tests, each test walks a local table of
// cases and hands every row to the function under test. Times, addresses and error records are
// built by hand, so no result depends on the clock or the network. Messages are compared as whole
// strings, so a change of wording in probe_logic.h needs the same change in the tables here.
struct parsed {
    bool ok;
    probe_options options;
    std::string error;
};

// Puts a program name in front because parse_probe_options starts reading at argv[1]; an empty
// list thus gives argc 1 and "missing ADDRESS". The vector is taken by value, so the insertion
// leaves the caller's table alone.
parsed parse(std::vector<const char*> args)
{
    args.insert(args.begin(), "ugbits-probe");
    parsed result{};
    // Starts out empty because the parser writes a reason only when it fails; after a success the
    // copy below is an empty string rather than stray bytes.
    char error[160] = "";
    result.ok = parse_probe_options(static_cast<int>(args.size()), args.data(), result.options, error, sizeof(error));
    result.error = error;
    return result;
}

// Turns the binary address back into text, so that a test can compare it with the literal in its
// table.
std::string address_of(const sockaddr_in& a)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return text;
}

// Takes the port in host order and stores it in network order, the form in which classify_reply
// compares ports. The address must be dotted-decimal IPv4 and the port must fit in 16 bits.
sockaddr_in endpoint(const char* address, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// Covers -t before the address, joined to its value, after the address, and followed by "--".
// Without -t the default of 1000 stays; with -t given twice the later value overwrites the
// earlier, so 9 then 7 gives 7.
TEST(ProbeOptions, AcceptedForms)
{
    struct {
        std::vector<const char*> args;
        const char* address;
        int timeout_ms;
    } cases[] = {
        {{"192.0.2.7"}, "192.0.2.7", 1000},
        {{"-t", "250", "198.18.1.11"}, "198.18.1.11", 250},
        {{"-t250", "198.18.1.11"}, "198.18.1.11", 250},
        {{"198.18.1.11", "-t", "5"}, "198.18.1.11", 5},
        {{"-t", "1", "--", "127.0.0.1"}, "127.0.0.1", 1},
        {{"-t", "3600000", "10.0.0.1"}, "10.0.0.1", 3600000},
        {{"-t", "9", "-t", "7", "10.0.0.1"}, "10.0.0.1", 7},
    };
    for (const auto& c : cases) {
        parsed p = parse(c.args);
        // Stops at the first rejected row, since the server address is complete only after a
        // successful parse.
        ASSERT_TRUE(p.ok) << c.address << ": " << p.error;
        EXPECT_EQ(address_of(p.options.server), c.address);
        EXPECT_EQ(ntohs(p.options.server.sin_port), SERVER_PORT);
        EXPECT_EQ(p.options.server.sin_family, AF_INET);
        EXPECT_EQ(p.options.timeout_ms, c.timeout_ms);
    }
}

// The parser returns at its first fault, so each row has exactly one message. The argument after
// -t is taken as its value whatever it looks like: "-5" is a bad time-out, not an unknown option,
// and "500" alone leaves no address. The twenty nines are refused at the seventh digit, when
// 9999999 exceeds 3600000, long before the sum could overflow.
TEST(ProbeOptions, UsageErrorsSayWhatIsWrong)
{
    struct {
        std::vector<const char*> args;
        const char* error;
    } cases[] = {
        {{}, "missing ADDRESS"},
        {{"-t", "500"}, "missing ADDRESS"},
        {{"-t"}, "option -t needs a value"},
        {{"192.0.2.7", "-t"}, "option -t needs a value"},
        {{"-t", "0", "192.0.2.7"}, "TIMEOUT_MS must be a whole number from 1 to 3600000, not \"0\""},
        {{"-t", "3600001", "192.0.2.7"}, "TIMEOUT_MS must be a whole number from 1 to 3600000, not \"3600001\""},
        {{"-t", "-5", "192.0.2.7"}, "TIMEOUT_MS must be a whole number from 1 to 3600000, not \"-5\""},
        {{"-t", "1.5", "192.0.2.7"}, "TIMEOUT_MS must be a whole number from 1 to 3600000, not \"1.5\""},
        {{"-t", "", "192.0.2.7"}, "TIMEOUT_MS must be a whole number from 1 to 3600000, not \"\""},
        {{"-t", "99999999999999999999", "192.0.2.7"},
         "TIMEOUT_MS must be a whole number from 1 to 3600000, not \"99999999999999999999\""},
        {{"-x", "192.0.2.7"}, "unknown option \"-x\""},
        {{"--timeout=5", "192.0.2.7"}, "unknown option \"--timeout=5\""},
        {{"192.0.2.7", "192.0.2.8"}, "unexpected argument \"192.0.2.8\""},
        {{"localhost"}, "\"localhost\" is not a dotted-decimal IPv4 address"},
        {{"192.0.2"}, "\"192.0.2\" is not a dotted-decimal IPv4 address"},
        {{"192.0.2.256"}, "\"192.0.2.256\" is not a dotted-decimal IPv4 address"},
        {{"::1"}, "\"::1\" is not a dotted-decimal IPv4 address"},
        {{""}, "\"\" is not a dotted-decimal IPv4 address"},
    };
    for (const auto& c : cases) {
        parsed p = parse(c.args);
        EXPECT_FALSE(p.ok) << c.error;
        EXPECT_EQ(p.error, c.error);
    }
}

// The parser returns true on reaching --help, so the bad address and "-x" behind it are never
// read. Arguments before it are still parsed first.
TEST(ProbeOptions, HelpWinsOverEverythingAfterIt)
{
    struct {
        std::vector<const char*> args;
        bool help;
    } cases[] = {
        {{"--help"}, true},
        {{"-h"}, true},
        {{"--help", "not-an-address", "-x"}, true},
        {{"-t", "50", "--help"}, true},
        {{"--", "--help"}, false},  // after "--" it is the address, and not a valid one
        {{"192.0.2.7"}, false},
    };
    for (const auto& c : cases) {
        parsed p = parse(c.args);
        // Joins both results because the "--" row fails to parse while the plain address parses
        // without asking for help; both must count as no help.
        EXPECT_EQ(p.ok && p.options.help, c.help) << c.args.front();
        if (!c.help && std::string(c.args.front()) == "--") {
            EXPECT_EQ(p.error, "\"--help\" is not a dotted-decimal IPv4 address");
        }
    }
    // PROBE_HELP spells out the usage line itself instead of using PROBE_USAGE, so this keeps the
    // two copies equal.
    EXPECT_EQ(std::strncmp(PROBE_HELP, PROBE_USAGE, std::strlen(PROBE_USAGE)), 0) << "help starts with the usage line";
}

TEST(ProbeRequest, MarksChunksOneTo1023Received)
{
    // The extra byte at the end is a guard that shows a write past the request.
    unsigned char request[RETRANSMIT_REQUEST_SIZE + 1];
    // A filler that is neither 0 nor 1 makes any byte the builder skips fail the checks below.
    std::memset(request, 0xAA, sizeof(request));
    build_probe_request(request);
    EXPECT_EQ(std::memcmp(request, "REQ", 3), 0);
    EXPECT_EQ(request[3], 0);
    EXPECT_EQ(request[4], 0) << "entry 0 names no chunk";
    for (int k = 1; k <= 1023; ++k)
        ASSERT_EQ(request[REQUEST_TABLE_OFFSET + k], 1) << "entry " << k;
    EXPECT_EQ(request[RETRANSMIT_REQUEST_SIZE], 0xAA) << "wrote past the request";
    // Ties the probe's bytes to the protocol's own classifier, which must take them for a
    // retransmit request.
    EXPECT_EQ(classify_request(request, RETRANSMIT_REQUEST_SIZE), request_kind::retransmit);
}

TEST(ProbeReply, OnlyChunk1024FromTheServersAddressAndPortCounts)
{
    const sockaddr_in server = endpoint("192.0.2.7", SERVER_PORT);
    // One byte longer than the largest datagram, so that the 1029-byte row describes real storage.
    unsigned char datagram[DATAGRAM_MAX + 1];
    std::memset(datagram, 'x', sizeof(datagram));
    // Rewrites the first four bytes of the one shared buffer, so a result holds only until the
    // next call. "REQ" supplies four bytes too, counting its terminator. The rest stays 'x'; in
    // the "too short" row the buffer still reads "1024", so only the length of 3 rejects it.
    auto with_header = [&](const char* header) {
        std::memcpy(datagram, header, 4);
        return datagram;
    };
    struct {
        const char* name;
        const char* header;
        std::size_t length;
        sockaddr_in from;
        socklen_t from_len;
        reply_kind expected;
    } cases[] = {
        {"full chunk 1024", "1024", 1028, server, sizeof(sockaddr_in), reply_kind::answer},
        {"empty chunk 1024", "1024", 4, server, sizeof(sockaddr_in), reply_kind::answer},
        {"short chunk 1024", "1024", 100, server, sizeof(sockaddr_in), reply_kind::answer},
        {"wrong port", "1024", 1028, endpoint("192.0.2.7", SERVER_PORT + 1), sizeof(sockaddr_in),
         reply_kind::other_source},
        {"wrong address", "1024", 1028, endpoint("192.0.2.8", SERVER_PORT), sizeof(sockaddr_in),
         reply_kind::other_source},
        {"short source address", "1024", 1028, server, sizeof(sockaddr_in) - 1, reply_kind::other_source},
        {"chunk 1023", "1023", 1028, server, sizeof(sockaddr_in), reply_kind::not_the_answer},
        {"chunk 1", "0001", 1028, server, sizeof(sockaddr_in), reply_kind::not_the_answer},
        {"too short", "1024", 3, server, sizeof(sockaddr_in), reply_kind::not_the_answer},
        {"too long", "1024", 1029, server, sizeof(sockaddr_in), reply_kind::not_the_answer},
        {"blank-padded number", " 102", 1028, server, sizeof(sockaddr_in), reply_kind::not_the_answer},
        {"request echoed", "REQ", 1028, server, sizeof(sockaddr_in), reply_kind::not_the_answer},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_reply(with_header(c.header), c.length, c.from, c.from_len, server), c.expected)
            << c.name;

    // Address and port still match the server here, so the family alone must make it another
    // source.
    sockaddr_in other_family = server;
    other_family.sin_family = AF_UNIX;
    EXPECT_EQ(classify_reply(with_header("1024"), 1028, other_family, sizeof(sockaddr_in), server),
              reply_kind::other_source);
}

TEST(ProbeDeadline, MillisecondsLeftRoundUpAndStopAtZero)
{
    // Picked to force a carry: 900000000 + 250000000 ns is 1150000000, which becomes one more
    // second and 150000000 ns.
    const timespec start{100, 900000000L};
    const timespec deadline = add_milliseconds(start, 250);
    EXPECT_EQ(deadline.tv_sec, 101);
    EXPECT_EQ(deadline.tv_nsec, 150000000L);
    EXPECT_EQ(milliseconds_left(deadline, start), 250);
    // 999999 ns remain, which rounds up to 1. Rounded down it would be 0, which await_answer takes
    // as the deadline having passed.
    EXPECT_EQ(milliseconds_left(deadline, timespec{101, 149000001L}), 1) << "part of a millisecond still counts";
    EXPECT_EQ(milliseconds_left(deadline, deadline), 0);
    // The time is 850 ms past the deadline; the result must be 0, as a negative time-out would
    // make poll wait without limit.
    EXPECT_EQ(milliseconds_left(deadline, timespec{102, 0}), 0);
    EXPECT_EQ(add_milliseconds(timespec{5, 0}, 3600000).tv_sec, 3605);
}

// A refusal needs origin, type and code to match together. The echo-reply row has the right code
// under the wrong type, and the local row has the right type and code from the wrong origin; both
// must come out as other.
TEST(ProbeError, OnlyPortUnreachableIsARefusal)
{
    struct {
        uint8_t origin;
        uint8_t type;
        uint8_t code;
        error_kind kind;
    } cases[] = {
        {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, error_kind::refused},
        {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, error_kind::unreachable},
        {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_NET_UNREACH, error_kind::unreachable},
        {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, error_kind::unreachable},
        {SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_PKT_FILTERED, error_kind::unreachable},
        {SO_EE_ORIGIN_ICMP, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, error_kind::unreachable},
        {SO_EE_ORIGIN_ICMP, ICMP_ECHOREPLY, ICMP_PORT_UNREACH, error_kind::other},
        {SO_EE_ORIGIN_LOCAL, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, error_kind::other},
        {SO_EE_ORIGIN_NONE, 0, 0, error_kind::other},
    };
    for (const auto& c : cases) {
        sock_extended_err error{};
        error.ee_origin = c.origin;
        error.ee_type = c.type;
        error.ee_code = c.code;
        // The fields are cast to int in the message because a uint8_t would be printed as a
        // character.
        EXPECT_EQ(classify_error(error), c.kind)
            << "origin " << int(c.origin) << " type " << int(c.type) << " code " << int(c.code);
    }
}

// The offender's port is 0 since the line names only its address. An all-zero offender has a
// family other than AF_INET, so "said by" is left out; report_queued_error passes one like that
// when the control message has no room for an address.
TEST(ProbeError, RefusalNamesWhoRefusedWhenNotTheAddressAsked)
{
    probe_options options{};
    options.server = endpoint("192.0.2.10", SERVER_PORT);
    struct {
        sockaddr_in offender;
        const char* line;
    } cases[] = {
        {endpoint("192.0.2.10", 0), "ugbits-probe: refused: nothing listens on 192.0.2.10:60019"},
        {endpoint("198.18.1.12", 0), "ugbits-probe: refused: nothing listens on 192.0.2.10:60019 (said by 198.18.1.12)"},
        {sockaddr_in{}, "ugbits-probe: refused: nothing listens on 192.0.2.10:60019"},  // no offender given
    };
    for (const auto& c : cases) {
        char line[160];
        format_refused(line, sizeof(line), options, c.offender);
        EXPECT_STREQ(line, c.line);
    }
}

// One wrong answer of either kind is enough for PROBE_DOWN; only two zero counts give
// PROBE_NO_ANSWER.
TEST(ProbeStatus, SilenceIsNoAnswerAndWrongAnswersAreDown)
{
    struct {
        int other_source;
        int not_the_answer;
        int status;
    } cases[] = {
        {0, 0, PROBE_NO_ANSWER},
        {1, 0, PROBE_DOWN},
        {0, 1, PROBE_DOWN},
        {4, 2, PROBE_DOWN},
    };
    for (const auto& c : cases) {
        ignored_replies ignored{};
        ignored.other_source = c.other_source;
        ignored.not_the_answer = c.not_the_answer;
        EXPECT_EQ(no_answer_status(ignored), c.status) << c.other_source << " " << c.not_the_answer;
    }
}

// The wording switches between one and several datagrams, and with several from elsewhere only the
// last source is named. The last row checks that both clauses are joined in order.
TEST(ProbeMessage, SaysWhatWasAwaitedAndWhatCameInstead)
{
    probe_options options{};
    options.server = endpoint("192.0.2.7", SERVER_PORT);
    options.timeout_ms = 1000;
    struct {
        int other_source;
        const char* last_other;
        int last_port;
        int not_the_answer;
        const char* line;
    } cases[] = {
        {0, "0.0.0.0", 0, 0, "ugbits-probe: no answer from 192.0.2.7 port 60019 within 1000 ms"},
        {1, "192.0.2.7", 60020, 0,
         "ugbits-probe: no answer from 192.0.2.7 port 60019 within 1000 ms; 1 datagram from 192.0.2.7 port 60020 "
         "ignored"},
        {3, "198.18.1.11", 60019, 0,
         "ugbits-probe: no answer from 192.0.2.7 port 60019 within 1000 ms; 3 datagrams from other sources ignored "
         "(the last from 198.18.1.11 port 60019)"},
        {0, "0.0.0.0", 0, 1,
         "ugbits-probe: no answer from 192.0.2.7 port 60019 within 1000 ms; 1 datagram from it that was not chunk "
         "1024 ignored"},
        {1, "10.0.0.1", 5, 2,
         "ugbits-probe: no answer from 192.0.2.7 port 60019 within 1000 ms; 1 datagram from 10.0.0.1 port 5 "
         "ignored; 2 datagrams from it that were not chunk 1024 ignored"},
    };
    for (const auto& c : cases) {
        ignored_replies ignored{};
        ignored.other_source = c.other_source;
        ignored.last_other = endpoint(c.last_other, c.last_port);
        ignored.not_the_answer = c.not_the_answer;
        char line[256];
        format_no_answer(line, sizeof(line), options, ignored);
        EXPECT_STREQ(line, c.line);
    }

    // A line that does not fit is cut, never left unterminated.
    // (The size is not a constant here, or the compiler warns of the cut.)
    volatile std::size_t small_size = 20;
    // Has one guard byte beyond the 20 the formatter is told of. The first snprintf already needs
    // more than that, so the formatter returns before it appends anything, leaving 19 characters
    // and the terminator.
    std::vector<char> small(small_size + 1, 'z');
    format_no_answer(small.data(), small_size, options, ignored_replies{});
    EXPECT_EQ(std::strlen(small.data()), small_size - 1);
    EXPECT_EQ(small[small_size], 'z');
}

}  // namespace
