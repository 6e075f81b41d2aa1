// SPDX-License-Identifier: MIT
// The kit's pure parts on literal values: its command line, its report
// lines, and the comparisons that decide a verdict.
#include <gtest/gtest.h>

#include "kit.h"
#include "protocol.h"

namespace {

using conform::bytes;

// Feeds literal arguments, datagrams, addresses and times to the kit's functions and compares what
// they return, mostly whole messages, so a change of wording there has to be made here too. No
// program is started and no socket opened. Most of the checkers share one convention: an empty
// string means no problem, anything else is the text for the report. That text can pass through
// timed_check, which picks the kind of verdict, and format_verdict, which makes the printed line;
// the timing tests follow that path to its end. The parse helper puts a program name in front, so
// the argument tests list options alone.
bool parse(std::vector<const char*> args, conform::settings& s, std::string& error)
{
    args.insert(args.begin(), "ugbits-conform");
    // The vector has no null pointer after its last argument, so the parser has to stop by the
    // count. With {"--server"} the count is 2, and looking for a value at index 2 would read past
    // the end.
    return conform::parse_arguments(static_cast<int>(args.size()), args.data(), s, error);
}

TEST(ConformArguments, AcceptsEachOption)
{
    conform::settings s;
    std::string error;
    ASSERT_TRUE(parse({"--server", "a/server", "--client", "b/client", "--server-address", "192.0.2.7",
                       "--quiet-period", "1", "--jobs", "4"},
                      s, error))
        << error;
    EXPECT_EQ(s.server, "a/server");
    EXPECT_EQ(s.client, "b/client");
    EXPECT_EQ(s.server_address, "192.0.2.7");
    EXPECT_EQ(s.quiet_seconds, 1);
    EXPECT_EQ(s.jobs, 4);
}

TEST(ConformArguments, DefaultsAreTheStandardClient)
{
    conform::settings s;
    std::string error;
    // One of the two programs is enough: with --client alone the server path stays empty and
    // parsing still succeeds.
    ASSERT_TRUE(parse({"--client", "c"}, s, error)) << error;
    EXPECT_EQ(s.server, "");
    EXPECT_EQ(s.server_address, "127.0.0.1");
    EXPECT_EQ(s.quiet_seconds, 5);
}

TEST(ConformArguments, UsageErrorsNameTheProblem)
{
    struct {
        std::vector<const char*> args;
        std::string error;
    } cases[] = {
        {{}, "nothing to check: give --server PATH, --client PATH or both"},
        {{"--server"}, "--server needs a value"},
        {{"--server", ""}, "--server needs a value"},
        {{"--bogus", "x"}, "unknown option \"--bogus\""},
        {{"server"}, "unexpected argument \"server\""},
        {{"--client", "c", "--server-address", "192.0.2"}, "--server-address needs a dotted-decimal IPv4 address, not \"192.0.2\""},
        {{"--client", "c", "--server-address", "192.0.2.256"}, "--server-address needs a dotted-decimal IPv4 address, not \"192.0.2.256\""},
        {{"--client", "c", "--server-address", "192.0.02.1"}, "--server-address needs a dotted-decimal IPv4 address, not \"192.0.02.1\""},
        {{"--client", "c", "--quiet-period", "0"}, "--quiet-period needs whole seconds from 1 to 3600, not \"0\""},
        {{"--client", "c", "--quiet-period", "1.5"}, "--quiet-period needs whole seconds from 1 to 3600, not \"1.5\""},
        {{"--client", "c", "--jobs", "-1"}, "--jobs needs a whole number from 1 to 64, not \"-1\""},
    };
    for (const auto& c : cases) {
        // Fresh settings and a fresh error for each row, so nothing set by one row can satisfy the
        // next.
        conform::settings s;
        std::string error;
        EXPECT_FALSE(parse(c.args, s, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(ConformReport, LinesHaveTheirFixedForm)
{
    // With no detail text the line ends after the name, without the colon.
    EXPECT_EQ(conform::format_verdict({conform::outcome::pass, "server.full_answer", ""}), "PASS server.full_answer");
    EXPECT_EQ(conform::format_verdict({conform::outcome::fail, "client.exact_lines", "expected a, got b"}),
              "FAIL client.exact_lines: expected a, got b");
    EXPECT_EQ(conform::format_verdict({conform::outcome::note, "open.short_request", "resent"}),
              "NOTE open.short_request: resent");
    EXPECT_EQ(conform::summary_line(21, 0), "21 passed, 0 failed");
    EXPECT_EQ(conform::summary_line(3, 2), "3 passed, 2 failed");
}

TEST(ConformReport, ShowEscapesAndCuts)
{
    EXPECT_EQ(conform::show(std::string("SETUP: Bind Completed \n\n")), "\"SETUP: Bind Completed \\n\\n\"");
    // The length of 5 covers a, the quote, b, the backslash and the byte 0x01. Quote and backslash
    // gain a backslash, and the unprintable byte becomes \x01.
    EXPECT_EQ(conform::show(std::string("a\"b\\\x01", 5)), "\"a\\\"b\\\\\\x01\"");
    // The limit counts characters of the input, and the dots that mark the cut stand inside the
    // closing quote.
    EXPECT_EQ(conform::show(std::string("abcdef"), 3), "\"abc...\"");
    // Bytes, unlike a string, are followed by their count, so the zero at the end is both shown
    // and counted.
    EXPECT_EQ(conform::show(bytes{'R', 'E', 'Q', 0}), "\"REQ\\x00\" (4 bytes)");
}

TEST(ConformReport, NumbersAsRanges)
{
    EXPECT_EQ(conform::describe_numbers({}), "none");
    // Two neighbours are enough for a range: 1023 and 1024 are joined, while 3, 600 and 1000 stand
    // alone.
    EXPECT_EQ(conform::describe_numbers({3, 600, 1000, 1023, 1024}), "3, 600, 1000, 1023-1024");
    EXPECT_EQ(conform::describe_numbers({1, 2, 3, 5, 7, 8}), "1-3, 5, 7-8");
    // The list stops after eight items. The total counts numbers, not items: 17 and 18 would be a
    // single ninth item, yet the text says 10.
    EXPECT_EQ(conform::describe_numbers({1, 3, 5, 7, 9, 11, 13, 15, 17, 18}), "1, 3, 5, 7, 9, 11, 13, 15, ... (10 in all)");
}

// Builds a datagram from the first HEADER_SIZE characters of header, which must have at least that
// many; the terminating null is not copied. The resize then adds payload bytes of fill and leaves
// the header as it is, so "0002" with 3 bytes of b is 7 bytes long.
bytes datagram(const char* header, std::size_t payload, unsigned char fill)
{
    bytes d(header, header + HEADER_SIZE);
    d.resize(HEADER_SIZE + payload, fill);
    return d;
}

TEST(ConformCompare, EqualAnswersGiveNothing)
{
    std::vector<bytes> a = {datagram("0001", 1024, 'a'), datagram("0002", 3, 'b')};
    EXPECT_EQ(conform::compare_datagrams(a, a), "");
}

TEST(ConformCompare, EachKindOfDifferenceIsNamed)
{
    std::vector<bytes> expected = {datagram("0001", 1024, 'a'), datagram("0002", 1024, 'b')};
    std::vector<bytes> wrong_byte = expected;
    // The index counts from the start of the datagram, header included, and the message uses the
    // same count: byte 700 is payload byte 696.
    wrong_byte[1][700] = 'x';
    EXPECT_EQ(conform::compare_datagrams(expected, wrong_byte),
              "datagram 2 of 2: chunk 0002 with 1024 payload bytes as expected, but byte 700 differs from the served file");
    // Order matters: both chunks are intact but swapped, and the first position that differs is
    // the one reported.
    EXPECT_EQ(conform::compare_datagrams(expected, {expected[1], expected[0]}),
              "datagram 1 of 2: expected chunk 0001 with 1024 payload bytes, got chunk 0002 with 1024 payload bytes");
    // A header that is not four digits gives no chunk number, so the message shows the raw bytes
    // and the full size, 4 + 1024 = 1028.
    EXPECT_EQ(conform::compare_datagrams(expected, {datagram("   1", 1024, 'a'), expected[1]}),
              "datagram 1 of 2: expected chunk 0001 with 1024 payload bytes, got \"   1aaaaaaaaaaaaaaaaaaaa...\" (1028 bytes)");
    EXPECT_EQ(conform::compare_datagrams(expected, {expected[0]}),
              "expected 2 datagrams, got 1 (chunks 1); the first missing is chunk 0002 with 1024 payload bytes");
    // When nothing came there is no list of chunks after the count, unlike in the case above.
    EXPECT_EQ(conform::compare_datagrams(expected, {}),
              "expected 2 datagrams, got 0; the first missing is chunk 0001 with 1024 payload bytes");
    EXPECT_EQ(conform::compare_datagrams({expected[0]}, expected),
              "expected 1 datagrams, got 2; the first extra is chunk 0002 with 1024 payload bytes");
}

TEST(ConformCompare, StrictNumbersWantFourDigits)
{
    EXPECT_EQ(conform::strict_chunk_number(datagram("0001", 0, 0)), 1);
    EXPECT_EQ(conform::strict_chunk_number(datagram("1024", 5, 0)), 1024);
    // A lenient conversion such as strtol would read both " 001" and "+001" as 1; here each gives
    // -1, as does a datagram too short to hold a header.
    EXPECT_EQ(conform::strict_chunk_number(datagram(" 001", 0, 0)), -1);
    EXPECT_EQ(conform::strict_chunk_number(datagram("+001", 0, 0)), -1);
    EXPECT_EQ(conform::strict_chunk_number(bytes{'0', '0', '1'}), -1);
}

TEST(ConformCompare, WireFormOfAChunk)
{
    // The number is padded with zeros to four digits, and the payload follows at once, with no
    // terminator between them.
    EXPECT_EQ(conform::wire_datagram({7, bytes{'a', 'b', 'c'}}), (bytes{'0', '0', '0', '7', 'a', 'b', 'c'}));
}

// Holds a record of which chunks were received and a request that reports it correctly. The
// framework builds a new fixture for each test, so a test may alter the request without affecting
// another.
class RequestCheck : public testing::Test {
protected:
    // One element more than there are chunks, so that a chunk's number is its index; index 0
    // belongs to no chunk.
    RequestCheck() : received(CHUNK_COUNT + 1, true)
    {
        received[0] = false;
        received[17] = false;
        // Chunk 1024 is missing too, but the request cannot say so: its table starts at offset 4
        // and the request is 1028 bytes long, so the last entry is 1023. The check must accept the
        // request all the same.
        received[1024] = false;
        // Marks everything as received, the tag bytes included, so it has to come before the
        // assignments that set the tag and clear entries 0 and 17.
        request.assign(RETRANSMIT_REQUEST_SIZE, ENTRY_RECEIVED);
        request[0] = 'R';
        request[1] = 'E';
        request[2] = 'Q';
        request[3] = 0;
        request[REQUEST_TABLE_OFFSET] = 0;
        request[REQUEST_TABLE_OFFSET + 17] = 0;
    }
    std::vector<bool> received;
    bytes request;
};

TEST_F(RequestCheck, ConformingRequestPasses)
{
    EXPECT_EQ(conform::check_retransmit_request(request, received), "");
    request[REQUEST_TABLE_OFFSET + 17] = 2;  // anything but 1 means not received
    EXPECT_EQ(conform::check_retransmit_request(request, received), "");
}

TEST_F(RequestCheck, EachFaultIsNamed)
{
    bytes shorter(request.begin(), request.end() - 1);
    // rfind with position 0 asks whether the message begins with this text; what follows "got" is
    // left open.
    EXPECT_EQ(conform::check_retransmit_request(shorter, received).rfind("expected a retransmit request of 1028 bytes, got", 0), 0u);
    bytes tag = request;
    tag[3] = ' ';
    EXPECT_EQ(conform::check_retransmit_request(tag, received), "expected the request to open with \"REQ\\x00\", got \"REQ \" (4 bytes)");
    bytes entry0 = request;
    entry0[REQUEST_TABLE_OFFSET] = 1;
    EXPECT_EQ(conform::check_retransmit_request(entry0, received), "expected entry 0 (offset 4) to be 0, got 1");
    // Errs in both directions at once: 17 is marked as received though it never was, 5 and 6 as
    // missing though they came. One message must name both groups.
    bytes both = request;
    both[REQUEST_TABLE_OFFSET + 17] = 1;
    both[REQUEST_TABLE_OFFSET + 5] = 0;
    both[REQUEST_TABLE_OFFSET + 6] = 0;
    EXPECT_EQ(conform::check_retransmit_request(both, received),
              "entries marked received (1) for chunks never sent: 17; entries not 1 for chunks received: 5-6");
}

TEST(ConformProcNetUdp, ReadsPortQueueAndDrops)
{
    conform::udp_socket_state s{};
    // The table's heading line has no socket in it and must be refused.
    EXPECT_FALSE(conform::parse_proc_net_udp_line(
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops", s));
    // Port and queue are hexadecimal, inode and drops decimal. EA73 is 60019, and the receive
    // queue is the part after the colon, 00012000, which is 73728 bytes.
    ASSERT_TRUE(conform::parse_proc_net_udp_line(
        "  394: 00000000:EA73 00000000:0000 07 00000000:00012000 00:00000000 00000000     0        0 4242 2 "
        "0000000000000000 17",
        s));
    EXPECT_EQ(s.local_port, 60019);
    EXPECT_EQ(s.receive_queue, 0x12000);
    EXPECT_EQ(s.inode, 4242u);
    EXPECT_EQ(s.drops, 17);
}

}  // namespace

namespace {

TEST(ConformTiming, OnePeriodWithinItsTolerances)
{
    EXPECT_EQ(conform::timing_problem("the exit", "the last chunk", 5.01, 5), "");
    EXPECT_EQ(conform::timing_problem("the exit", "the last chunk", 4.95, 5), "");
    EXPECT_EQ(conform::timing_problem("the exit", "the last chunk", 5.24, 5), "");
    // The late limit lies between 0.24 s, accepted above, and 0.30 s. No other period is
    // suggested, since 5 is still the nearest whole second.
    EXPECT_EQ(conform::timing_problem("the exit", "the last chunk", 5.3, 5),
              "expected the exit one quiet period (5.00 s) after the last chunk, it came after 5.30 s");
    // A client of 4 s or 6 s is not one of 5 s.
    EXPECT_EQ(conform::timing_problem("the exit", "the last chunk", 6.01, 5),
              "expected the exit one quiet period (5.00 s) after the last chunk, it came after 6.01 s "
              "(if its quiet period is 6 s, give --quiet-period 6)");
    EXPECT_EQ(conform::timing_problem("the exit", "the last chunk", 4.01, 5),
              "expected the exit one quiet period (5.00 s) after the last chunk, it came after 4.01 s "
              "(if its quiet period is 4 s, give --quiet-period 4)");
    EXPECT_EQ(conform::timing_problem("the exit", "the last chunk", 4.8, 5),
              "expected the exit one quiet period (5.00 s) after the last chunk, it came after 4.80 s");
    // 6.6 s is 0.6 s late for a period of 6 s and 0.4 s early for one of 7 s, so neither is
    // suggested.
    EXPECT_EQ(conform::timing_problem("the exit", "the last chunk", 6.6, 5),
              "expected the exit one quiet period (5.00 s) after the last chunk, it came after 6.60 s");
    EXPECT_EQ(conform::timing_problem("the request", "\"INI\"", 1.01, 5),
              "expected the request one quiet period (5.00 s) after \"INI\", it came after 1.01 s "
              "(if its quiet period is 1 s, give --quiet-period 1)");
    // The nearest whole second is 0, which --quiet-period does not accept, so there is no hint.
    EXPECT_EQ(conform::timing_problem("the exit", "the last chunk", 0.2, 5),
              "expected the exit one quiet period (5.00 s) after the last chunk, it came after 0.20 s");
}

// A timing problem fails only when the kit itself was on time; a problem
// of another kind is never a timing check's to excuse, and a kit that ran
// late does not turn a good time into anything but a pass.
TEST(ConformTiming, LateKitLeavesAWrongTimeNotJudged)
{
    const std::string late = "expected the exit one quiet period (1.00 s) after the last chunk, it came after 1.40 s";
    struct row {
        std::string problem;
        double kit_late;
        conform::outcome kind;
    };
    // A lateness of exactly BUSY_LATENESS still counts as on time and gives a failure; only more
    // than that leaves the check not judged.
    const row rows[] = {
        {"", 0.0, conform::outcome::pass},
        {"", 0.5, conform::outcome::pass},
        {late, 0.001, conform::outcome::fail},
        {late, conform::BUSY_LATENESS, conform::outcome::fail},
        {late, 0.040, conform::outcome::not_judged},
    };
    for (const auto& r : rows) {
        conform::verdicts out;
        conform::timed_check(out, "client.short_file", r.problem, r.kit_late);
        // Stops the test here if no verdict was added, since the next line reads out[0].
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].kind, r.kind) << r.problem << " " << r.kit_late;
        EXPECT_EQ(conform::any_not_judged(out), r.kind == conform::outcome::not_judged);
    }
    conform::verdicts out;
    // The unjudged verdict is printed as SKIP, with 0.040 s given as 40 ms and the original
    // problem kept in the text.
    conform::timed_check(out, "client.short_file", late, 0.040);
    EXPECT_EQ(conform::format_verdict(out[0]),
              "SKIP client.short_file: not judged: machine too busy (the kit itself ran up to 40 ms late while it "
              "timed this: " + late + ")");
}

TEST(ConformReport, TimingChecksAndUnjudgedOnesAreSaid)
{
    // The third count appears only when it is not zero.
    EXPECT_EQ(conform::summary_line(20, 1, 2), "20 passed, 1 failed, 2 not judged (machine too busy)");
    EXPECT_EQ(conform::summary_line(20, 1, 0), "20 passed, 1 failed");
    EXPECT_EQ(conform::timing_line({}), "");
    EXPECT_EQ(conform::timing_line({"client.short_file", "client.keeps_asking"}),
              "timing checks (not judged when the kit itself ran late): client.short_file, client.keeps_asking");
}

TEST(ConformFiles, FirstDifferenceNamesByteAndChunk)
{
    bytes served(3000, 'a');
    EXPECT_EQ(conform::first_difference(served, served), "");
    bytes changed = served;
    // Bytes count from 0 and chunks from 1: 2048 / 1024 + 1 = 3.
    changed[2048] = 'b';
    EXPECT_EQ(conform::first_difference(served, changed), "differs from the served file at byte 2048 (chunk 3)");
    // The ten bytes equal the start of the served file, so only the length differs, and the
    // message gives the two sizes instead of a position.
    EXPECT_EQ(conform::first_difference(served, bytes(10, 'a')), "10 bytes instead of 3000");
}

}  // namespace

namespace {

TEST(ConformSources, EveryDatagramFromWhereTheRequestWent)
{
    const sockaddr_in asked = harness::ipv4_address("192.0.2.1", 60019);
    // No datagrams means no wrong source; that an answer is missing is not this check's to report.
    EXPECT_EQ(conform::source_problem({}, asked), "");
    EXPECT_EQ(conform::source_problem({asked, asked}, asked), "");
    // Another address, or another port of the same address: each is a
    // stranger to the client.
    EXPECT_EQ(conform::source_problem({asked, harness::ipv4_address("127.0.0.1", 60019)}, asked),
              "datagram 2 of 2 came from 127.0.0.1:60019, not from 192.0.2.1:60019 where the request went "
              "(a client takes chunks from there alone)");
    // The stranger comes first this time, and positions in the message count from 1.
    EXPECT_EQ(conform::source_problem({harness::ipv4_address("192.0.2.1", 40000), asked}, asked),
              "datagram 1 of 2 came from 192.0.2.1:40000, not from 192.0.2.1:60019 where the request went "
              "(a client takes chunks from there alone)");
}

}  // namespace
