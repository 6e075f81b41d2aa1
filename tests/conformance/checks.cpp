// SPDX-License-Identifier: MIT
// The kit's pure parts: its command line, its report lines, and the
// comparisons behind each verdict.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit.h"
#include "protocol.h"

namespace conform {

const char USAGE[] =
    "usage: ugbits-conform [--server PATH] [--client PATH [--server-address A] [--quiet-period S]\n"
    "                      [--client-decision quiet|answer-end]] [--jobs N]\n"
    "  --server PATH         check the server program at PATH\n"
    "  --client PATH         check the client program at PATH\n"
    "  --server-address A    the IPv4 address the client was built to send to (default 127.0.0.1)\n"
    "  --quiet-period S      the client's quiet period in whole seconds (default 5)\n"
    "  --client-decision D   quiet: the client decides after each quiet period (default);\n"
    "                        answer-end: it finishes at once and asks at the end of each answer\n"
    "  --jobs N              scenarios run at once, each in a network of its own (default 16)\n"
    "At least one of --server and --client is needed.\n";

namespace {

// Accepts plain decimal digits alone and writes value only on success. Asking for a digit first
// refuses the empty text, and the spaces and signs that strtol would skip.
bool whole_number(const char* text, int low, int high, int& value)
{
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // The end test refuses trailing text such as "5s". On overflow strtol returns the largest
    // long, which lies above the limits used in this file and is refused as out of range.
    if (*end != '\0' || v < low || v > high)
        return false;
    value = static_cast<int>(v);
    return true;
}

bool dotted_quad(const std::string& text)
{
    int parts = 0;
    std::size_t i = 0;
    // The bound includes the text's size so that a trailing dot is noticed: in "1.2.3." the last
    // round starts at the end, finds an empty part and refuses it.
    while (i <= text.size()) {
        std::size_t dot = text.find('.', i);
        std::string part = text.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
        int value = 0;
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')
            || !whole_number(part.c_str(), 0, 255, value))
            return false;
        ++parts;
        if (dot == std::string::npos)
            break;
        i = dot + 1;
    }
    return parts == 4;
}

}  // namespace

// Reads options in pairs of name and value, writing into s as it goes. When it returns false,
// error holds the message and s may already carry the options read before the bad one. A repeated
// option overwrites the earlier value.
bool parse_arguments(int argc, const char* const* argv, settings& s, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // This comes before the option's name is looked at, so even an unknown "--name" in last
        // place is told that it needs a value. A last word without the dashes is reported as
        // unexpected.
        if (i + 1 >= argc) {
            error = option.rfind("--", 0) == 0 ? option + " needs a value" : "unexpected argument \"" + option + "\"";
            return false;
        }
        const char* value = argv[++i];
        if (option == "--server") {
            s.server = value;
        } else if (option == "--client") {
            s.client = value;
        } else if (option == "--server-address") {
            if (!dotted_quad(value)) {
                error = "--server-address needs a dotted-decimal IPv4 address, not \"" + std::string(value) + "\"";
                return false;
            }
            s.server_address = value;
        } else if (option == "--quiet-period") {
            if (!whole_number(value, 1, 3600, s.quiet_seconds)) {
                error = "--quiet-period needs whole seconds from 1 to 3600, not \"" + std::string(value) + "\"";
                return false;
            }
        } else if (option == "--client-decision") {
            if (std::string(value) != "quiet" && std::string(value) != "answer-end") {
                error = "--client-decision needs quiet or answer-end, not \"" + std::string(value) + "\"";
                return false;
            }
            // Assigned for both values, so a later "quiet" undoes an earlier "answer-end".
            s.answer_end = std::string(value) == "answer-end";
        } else if (option == "--jobs") {
            if (!whole_number(value, 1, 64, s.jobs)) {
                error = "--jobs needs a whole number from 1 to 64, not \"" + std::string(value) + "\"";
                return false;
            }
        } else {
            error = "unknown option \"" + option + "\"";
            return false;
        }
        // The options with a restricted value have refused an empty one above with their own
        // messages, so this catches an empty path for --server or --client.
        if (std::string(value).empty()) {
            error = option + " needs a value";
            return false;
        }
    }
    if (s.server.empty() && s.client.empty()) {
        error = "nothing to check: give --server PATH, --client PATH or both";
        return false;
    }
    return true;
}

std::string format_verdict(const verdict& v)
{
    switch (v.kind) {
    case outcome::pass:
        return "PASS " + v.name;
    case outcome::fail:
        return "FAIL " + v.name + ": " + v.text;
    case outcome::note:
        return "NOTE " + v.name + ": " + v.text;
    case outcome::not_judged:
        return "SKIP " + v.name + ": " + v.text;
    }
    return "";
}

std::string summary_line(int passed, int failed, int not_judged)
{
    return std::to_string(passed) + " passed, " + std::to_string(failed) + " failed"
           + (not_judged > 0 ? ", " + std::to_string(not_judged) + " not judged (machine too busy)" : "");
}

// The heading goes in front of the first name only, and an empty list gives an empty line.
std::string timing_line(const std::vector<std::string>& timing_checks)
{
    std::string out;
    for (const auto& name : timing_checks)
        out += (out.empty() ? "timing checks (not judged when the kit itself ran late): " : ", ") + name;
    return out;
}

bool any_not_judged(const verdicts& out)
{
    for (const auto& v : out)
        if (v.kind == outcome::not_judged)
            return true;
    return false;
}

// Lateness of the kit excuses a failure but does not cancel a pass: without a problem the check
// passes however late the kit ran. With a problem, a kit_late above BUSY_LATENESS makes it not
// judged, and otherwise it fails. The lateness is in seconds and is rounded to whole milliseconds,
// so 0.2504 prints as 250 ms.
void timed_check(verdicts& out, const std::string& name, const std::string& problem, double kit_late)
{
    if (problem.empty())
        pass(out, name);
    else if (kit_late > BUSY_LATENESS)
        out.push_back({outcome::not_judged, name,
                       "not judged: machine too busy (the kit itself ran up to "
                           + std::to_string(static_cast<int>(kit_late * 1000 + 0.5)) + " ms late while it timed this: "
                           + problem + ")"});
    else
        fail(out, name, problem);
}

// Quotes text for a one-line report, escaping what would break the line or not print. The limit
// counts input bytes, not the longer escaped output. With a limit of 3, "abc" is shown whole and
// "abcd" becomes "abc...", with the dots inside the quotes.
std::string show(const std::string& text, std::size_t limit)
{
    std::string out = "\"";
    std::size_t n = 0;
    // The unsigned type matters: where plain char is signed, a byte such as 0x80 would turn
    // negative and print as more than two hex digits.
    for (unsigned char c : text) {
        if (n++ == limit) {
            out += "...";
            break;
        }
        if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + static_cast<char>(c);
        else if (c >= 0x20 && c < 0x7f)
            out += static_cast<char>(c);
        else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
        }
    }
    return out + "\"";
}

// The string is built from the iterators, so zero bytes inside the datagram are kept. The size
// given is the full one, even when the text is cut.
std::string show(const bytes& datagram, std::size_t limit)
{
    return show(std::string(datagram.begin(), datagram.end()), limit) + " (" + std::to_string(datagram.size())
           + " bytes)";
}

// A report line stays readable: longer lists are cut.
constexpr int MAX_RANGES_SHOWN = 8;

// Joins runs that rise by one, so 1, 2, 3, 5, 7, 8 reads "1-3, 5, 7-8". The order is kept as given
// and nothing is sorted or merged: 4, 4 reads "4, 4".
std::string describe_numbers(const std::vector<int>& numbers)
{
    if (numbers.empty())
        return "none";
    std::string out;
    std::size_t i = 0;
    int ranges = 0;
    while (i < numbers.size()) {
        // The ninth range is not written. The total in the closing text counts the numbers, not
        // the ranges.
        if (++ranges > MAX_RANGES_SHOWN)
            return out + ", ... (" + std::to_string(numbers.size()) + " in all)";
        std::size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1)
            ++j;
        if (!out.empty())
            out += ", ";
        out += std::to_string(numbers[i]);
        if (j > i)
            out += "-" + std::to_string(numbers[j]);
        i = j + 1;
    }
    return out;
}

bytes wire_datagram(const harness::chunk& c)
{
    bytes d(HEADER_SIZE + c.payload.size());
    format_chunk_header(c.number, d.data());
    std::copy(c.payload.begin(), c.payload.end(), d.begin() + HEADER_SIZE);
    return d;
}

std::vector<bytes> wire_datagrams(const std::vector<harness::chunk>& chunks)
{
    std::vector<bytes> out;
    for (const auto& c : chunks)
        out.push_back(wire_datagram(c));
    return out;
}

// Reads the header as decimal digits, so 0, 4, 2 build up 0, 4 and then 42. A datagram shorter
// than the header, or with another character in it, gives -1, which no valid header can produce.
// The payload is not looked at.
int strict_chunk_number(const bytes& datagram)
{
    if (datagram.size() < static_cast<std::size_t>(HEADER_SIZE))
        return -1;
    int value = 0;
    for (int i = 0; i < HEADER_SIZE; ++i) {
        if (datagram[i] < '0' || datagram[i] > '9')
            return -1;
        value = value * 10 + (datagram[i] - '0');
    }
    return value;
}

// Keeps a -1 for each datagram without a valid header, so position i still belongs to datagram i.
std::vector<int> strict_numbers(const std::vector<bytes>& datagrams)
{
    std::vector<int> out;
    for (const auto& d : datagrams)
        out.push_back(strict_chunk_number(d));
    return out;
}

namespace {

// Prints the header's own characters, which keeps leading zeros. Without a valid header it falls
// back to the escaped bytes.
std::string describe_datagram(const bytes& d)
{
    int k = strict_chunk_number(d);
    if (k < 0)
        return show(d);
    return "chunk " + std::string(d.begin(), d.begin() + HEADER_SIZE) + " with "
           + std::to_string(d.size() - HEADER_SIZE) + " payload bytes";
}

}  // namespace

// Compares position by position and describes only the first difference, or returns an empty
// string when both lists are equal. Order counts: a swapped or repeated datagram is reported where
// it first departs from the expected list.
std::string compare_datagrams(const std::vector<bytes>& expected, const std::vector<bytes>& got)
{
    std::size_t common = expected.size() < got.size() ? expected.size() : got.size();
    for (std::size_t i = 0; i < common; ++i) {
        if (expected[i] == got[i])
            continue;
        std::string where = "datagram " + std::to_string(i + 1) + " of " + std::to_string(expected.size());
        // Same number and same size mean that the content differs, so the byte is more useful than
        // two identical descriptions.
        if (strict_chunk_number(got[i]) == strict_chunk_number(expected[i]) && got[i].size() == expected[i].size()) {
            std::size_t at = 0;
            // Needs no bound: the two have equal sizes but are not equal, so a differing byte
            // exists. The position counts from the start of the datagram, header included.
            while (got[i][at] == expected[i][at])
                ++at;
            return where + ": " + describe_datagram(expected[i]) + " as expected, but byte " + std::to_string(at)
                   + " differs from the served file";
        }
        return where + ": expected " + describe_datagram(expected[i]) + ", got " + describe_datagram(got[i]);
    }
    // From here on the shared positions all match, so the shorter list is a prefix of the longer
    // and its size is the index of the first missing or extra one. With 5 expected and 3 received,
    // index 3 is the fourth datagram.
    if (got.size() < expected.size()) {
        std::vector<int> numbers = strict_numbers(got);
        return "expected " + std::to_string(expected.size()) + " datagrams, got " + std::to_string(got.size())
               + (got.empty() ? "" : " (chunks " + describe_numbers(numbers) + ")") + "; the first missing is "
               + describe_datagram(expected[got.size()]);
    }
    if (got.size() > expected.size())
        return "expected " + std::to_string(expected.size()) + " datagrams, got " + std::to_string(got.size())
               + "; the first extra is " + describe_datagram(got[expected.size()]);
    return "";
}

// Checks size, tag, entry 0 and then the table, and stops at the first of these that is wrong. The
// size must come first because the later steps read at fixed offsets. The received list is indexed
// by chunk number and must reach up to REQUEST_TABLE_ENTRIES - 1.
std::string check_retransmit_request(const bytes& request, const std::vector<bool>& received)
{
    if (request.size() != static_cast<std::size_t>(RETRANSMIT_REQUEST_SIZE))
        return "expected a retransmit request of 1028 bytes, got " + show(request);
    if (std::memcmp(request.data(), RETRANSMIT_TAG, TAG_SIZE) != 0 || request[TAG_SIZE] != 0)
        return "expected the request to open with \"REQ\\x00\", got " + show(bytes(request.begin(), request.begin() + HEADER_SIZE));
    if (request[REQUEST_TABLE_OFFSET] != 0)
        return "expected entry 0 (offset 4) to be 0, got " + std::to_string(request[REQUEST_TABLE_OFFSET]);
    std::vector<int> wrongly_received;
    std::vector<int> wrongly_missing;
    for (int k = FIRST_CHUNK; k < REQUEST_TABLE_ENTRIES; ++k) {
        // Only the exact value ENTRY_RECEIVED counts as received. Any other byte, not just 0, is
        // taken as missing and is reported if the chunk had been received.
        bool marked = request[REQUEST_TABLE_OFFSET + k] == ENTRY_RECEIVED;
        if (marked && !received[k])
            wrongly_received.push_back(k);
        if (!marked && received[k])
            wrongly_missing.push_back(k);
    }
    std::string out;
    if (!wrongly_received.empty())
        out = "entries marked received (1) for chunks never sent: " + describe_numbers(wrongly_received);
    // The std::string is needed to join the pieces, since two character pointers cannot be added.
    // Both kinds of mistake appear in one message, parted by a semicolon.
    if (!wrongly_missing.empty())
        out += (out.empty() ? "" : "; ") + std::string("entries not 1 for chunks received: ")
               + describe_numbers(wrongly_missing);
    return out;
}

std::string seconds_text(double t)
{
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%.2f s", t);
    return buffer;
}

namespace {

// A client whose period is another whole number of seconds was perhaps
// named without its --quiet-period.
std::string period_hint(double seconds, int quiet_seconds)
{
    // Rounds to the nearest whole second and hints only if that period would itself pass the
    // window in timing_problem. A decision after 1.02 s with 5 s configured rounds to 1, and the
    // hint names 1 s if 1.02 lies within the tolerances. Below half a second there is nothing to
    // suggest.
    int whole = static_cast<int>(seconds + 0.5);
    if (whole < 1 || whole == quiet_seconds || seconds < whole - EARLY_TOLERANCE || seconds > whole + DECISION_GRACE)
        return "";
    return " (if its quiet period is " + std::to_string(whole) + " s, give --quiet-period " + std::to_string(whole) + ")";
}

}  // namespace

// The window is inclusive and has its own margin on each side: EARLY_TOLERANCE before the quiet
// period and DECISION_GRACE after it. The texts what and after are fragments that complete the
// sentence.
std::string timing_problem(const std::string& what, const std::string& after, double seconds, int quiet_seconds)
{
    if (seconds >= quiet_seconds - EARLY_TOLERANCE && seconds <= quiet_seconds + DECISION_GRACE)
        return "";
    return "expected " + what + " one quiet period (" + seconds_text(quiet_seconds) + ") after " + after
           + ", it came after " + seconds_text(seconds) + period_hint(seconds, quiet_seconds);
}

std::string address_text(const sockaddr_in& address)
{
    // Starts as "?" so that there is a string to print even if inet_ntop writes nothing.
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Names the first datagram whose address or port differs from the one asked. Both sides are in
// network byte order, so they are compared without conversion. An empty list is no problem.
std::string source_problem(const std::vector<sockaddr_in>& sources, const sockaddr_in& asked)
{
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (sources[i].sin_addr.s_addr != asked.sin_addr.s_addr || sources[i].sin_port != asked.sin_port)
            return "datagram " + std::to_string(i + 1) + " of " + std::to_string(sources.size()) + " came from "
                   + address_text(sources[i]) + ", not from " + address_text(asked)
                   + " where the request went (a client takes chunks from there alone)";
    return "";
}

std::string first_difference(const bytes& expected, const bytes& got)
{
    // Equal sizes are settled first, so the loop below can bound both by one size.
    if (got.size() != expected.size())
        return std::to_string(got.size()) + " bytes instead of " + std::to_string(expected.size());
    std::size_t at = 0;
    while (at < got.size() && got[at] == expected[at])
        ++at;
    // Chunks count from 1, so byte 0 falls in chunk 1 and byte CHUNK_SIZE is the first of chunk 2.
    return at == got.size() ? ""
                            : "differs from the served file at byte " + std::to_string(at) + " (chunk "
                                  + std::to_string(at / CHUNK_SIZE + 1) + ")";
}

void pass(verdicts& out, const std::string& name) { out.push_back({outcome::pass, name, ""}); }
void fail(verdicts& out, const std::string& name, const std::string& text) { out.push_back({outcome::fail, name, text}); }
// Takes the result of the comparisons above, where an empty string means that nothing is wrong. A
// check that depends on timing goes through timed_check instead, which can also leave it unjudged.
void check(verdicts& out, const std::string& name, const std::string& problem)
{
    if (problem.empty())
        pass(out, name);
    else
        fail(out, name, problem);
}
void note(verdicts& out, const std::string& name, const std::string& text) { out.push_back({outcome::note, name, text}); }

}  // namespace conform
