// SPDX-License-Identifier: MIT
// Every scenario of the scripted-peer suite against our own server and our
// one-second client, one CTest case each: every check passes, and each
// point the protocol leaves open comes out as our README decides it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "kit.h"

namespace {

using conform::outcome;

// Our decisions on the open points, with measured times written "T s".
struct decision {
    const char* check;
    const char* note;
};
const decision OUR_DECISIONS[] = {
    {"open.chunk_1024_on_retransmit", "chunk 1024 is resent with every retransmit request"},
    {"open.short_request",
     "a request of 104 bytes (entries 0-99): entries the datagram lacks count as not received (chunks 100-1023 "
     "resent); \"REQ\" alone asks for every chunk"},
    {"open.oversized_request", "a retransmit request of 1528 bytes is read as its first 1028 (chunk 9 resent)"},
    {"open.server_output_not_a_terminal", "with standard output in a file, each status line reaches it as it is printed"},
    {"open.client_output_not_a_terminal", "with standard output in a file, each line reaches it as it is printed"},
    {"open.short_file_rest", "past the served bytes of a short file, received_ugbits.txt holds zero bytes"},
    {"open.output_file_while_running",
     "while chunks are missing (after chunks 1-512 and a quiet period), received_ugbits.txt holds 0 bytes: it is "
     "written when the transfer completes"},
    {"open.invalid_chunk_numbers",
     "datagrams from the server numbered 0000, 9999, 1025, -001, abcd or shorter than 4 bytes are dropped; they do "
     "not restart the quiet period (decided T s after the last valid chunk while they kept coming)"},
    {"open.foreign_datagrams",
     "chunks from other sources are dropped; they do not restart the quiet period (decided T s after the last "
     "valid chunk while they kept coming)"},
    {"open.oversized_chunk", "chunk datagrams longer than 1028 bytes (1100 and 1029) are dropped"},
};

// Each "digits.digits s" in text as "T s".
std::string without_times(const std::string& text)
{
    auto digits_from = [&](std::size_t i) {
        std::size_t j = i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9')
            ++j;
        return j;
    };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t whole = digits_from(i);
        if (whole > i && whole < text.size() && text[whole] == '.') {
            const std::size_t fraction = digits_from(whole + 1);
            if (fraction > whole + 1 && text.compare(fraction, 2, " s") == 0) {
                out += "T s";
                i = fraction + 2;
                continue;
            }
        }
        // Not a time: keep the digits (or the character) as they are.
        const std::size_t next = whole > i ? whole : i + 1;
        out.append(text, i, next - i);
        i = next;
    }
    return out;
}

std::string our_decision(const std::string& check)
{
    for (const auto& d : OUR_DECISIONS)
        if (check == d.check)
            return d.note;
    return "";
}

struct kit_case {
    const conform::scenario* scenario;
    bool of_server;
};

std::vector<kit_case> every_scenario()
{
    std::vector<kit_case> out;
    for (const auto& s : conform::server_scenarios())
        out.push_back({&s, true});
    for (const auto& s : conform::client_scenarios())
        out.push_back({&s, false});
    return out;
}

// The case's name: its first check's, "server.full_answer" as
// "server_full_answer".
std::string case_name(const testing::TestParamInfo<kit_case>& info)
{
    std::string name = info.param.scenario->names.front();
    for (char& c : name)
        if (c == '.')
            c = '_';
    return name;
}

void PrintTo(const kit_case& c, std::ostream* out) { *out << c.scenario->names.front(); }

class ScenarioTest : public testing::TestWithParam<kit_case> {
protected:
    void SetUp() override { dir = harness::make_temp_dir(); }
    void TearDown() override { harness::remove_tree(dir); }
    std::string dir;
};

TEST_P(ScenarioTest, OurProgramsPass)
{
    const kit_case& c = GetParam();
    conform::settings s;
    if (c.of_server)
        s.server = SERVER_BIN;
    else
        s.client = CLIENT_QUIET1_BIN;
    s.quiet_seconds = 1;
    conform::verdicts out;
    c.scenario->run(s, dir, out);
    // As ugbits-conform does: a case the kit could not time, because it ran
    // late itself, runs once more; still not judged, it is skipped.
    if (conform::any_not_judged(out)) {
        for (const auto& v : out)
            if (v.kind == outcome::not_judged)
                std::printf("once more: %s\n", conform::format_verdict(v).c_str());
        harness::remove_tree(dir);
        dir = harness::make_temp_dir();
        out.clear();
        c.scenario->run(s, dir, out);
        for (const auto& v : out)
            if (v.kind == outcome::not_judged)
                GTEST_SKIP() << conform::format_verdict(v);
    }
    for (const auto& name : c.scenario->names) {
        SCOPED_TRACE(name);
        const conform::verdict* given = nullptr;
        for (const auto& v : out)
            if (v.name == name && given == nullptr)
                given = &v;
        ASSERT_NE(given, nullptr) << "no verdict";
        std::string decided = our_decision(name);
        if (decided.empty()) {
            EXPECT_EQ(given->kind, outcome::pass) << conform::format_verdict(*given);
        } else {
            EXPECT_EQ(given->kind, outcome::note) << conform::format_verdict(*given);
            EXPECT_EQ(without_times(given->text), decided);
        }
    }
    EXPECT_EQ(out.size(), c.scenario->names.size()) << "one verdict per check";
}

INSTANTIATE_TEST_SUITE_P(Kit, ScenarioTest, testing::ValuesIn(every_scenario()), case_name);

// A scenario's timing checks are among its checks, so that the report's
// line of them names checks that exist.
TEST(ScenarioTable, TimingChecksAreChecksOfTheirScenario)
{
    for (const auto& c : every_scenario())
        for (const auto& name : c.scenario->timing) {
            const auto& names = c.scenario->names;
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
        }
}

}  // namespace
