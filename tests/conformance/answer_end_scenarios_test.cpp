// SPDX-License-Identifier: MIT
// The kit's answer-end scenarios against our one-second client built to
// decide at an answer's end, which passes every check, and against our
// one-second quiet-period client, which must fail each check that a quiet
// period after every answer breaks; and the option that selects them.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "kit.h"

namespace {

using conform::outcome;

// What the quiet-period client gives on each check: it never asks early,
// and the quiet period it waits after every answer, and its lines, fail
// the rest.
struct quiet_client_verdict {
    const char* check;
    outcome kind;
};
// Rows are matched to scenario checks by name. A check with no row here stops
// OurQuietClientIsJudgedAsSuch with "no expectation", so a new check in these scenarios needs a
// row as well.
const quiet_client_verdict QUIET_CLIENT[] = {
    {"answer_end.complete_at_once", outcome::fail},
    {"answer_end.no_request_while_chunks_arrive", outcome::pass},
    {"answer_end.request_at_answer_end", outcome::fail},
    {"answer_end.quiet_period_without_chunk_1024", outcome::fail},
    {"answer_end.one_request_per_answer_end", outcome::fail},
    {"answer_end.keeps_asking", outcome::fail},
    {"answer_end.foreign_chunk_1024_ends_no_answer", outcome::fail},
};

struct kit_case {
    const conform::scenario* scenario;
};
// GoogleTest finds this by argument-dependent lookup and prints the scenario's first check name in
// place of the raw bytes of the pointer. The list of names must not be empty, since front() is
// taken here and in case_name.
void PrintTo(const kit_case& c, std::ostream* out) { *out << c.scenario->names.front(); }

std::vector<kit_case> every_scenario()
{
    std::vector<kit_case> out;
    // Each case keeps the address of a scenario, not a copy, so the list must outlive the running
    // tests.
    for (const auto& s : conform::answer_end_client_scenarios())
        out.push_back({&s});
    return out;
}

// GoogleTest accepts only letters, digits and underscores in a parameterized test's name, so a dot
// has to go: "answer_end.keeps_asking" becomes "answer_end_keeps_asking".
std::string case_name(const testing::TestParamInfo<kit_case>& info)
{
    std::string name = info.param.scenario->names.front();
    for (char& c : name)
        if (c == '.')
            c = '_';
    return name;
}

class AnswerEndScenarioTest : public testing::TestWithParam<kit_case> {
protected:
    void SetUp() override { dir = harness::make_temp_dir(); }
    void TearDown() override { harness::remove_tree(dir); }

    conform::verdicts run(const char* client)
    {
        conform::settings s;
        s.client = client;
        s.quiet_seconds = 1;
        s.answer_end = true;
        conform::verdicts out;
        GetParam().scenario->run(s, dir, out);
        // EXPECT is used because the ASSERT macros need a function returning void. On a wrong
        // count the verdicts still go back to the test, which then looks up each name.
        EXPECT_EQ(out.size(), GetParam().scenario->names.size()) << "one verdict per check";
        return out;
    }
    std::string dir;
};

// Gives the first verdict of that name, or null. The pointer leads into the caller's list, so it
// holds only while that list lives unchanged.
const conform::verdict* verdict_of(const conform::verdicts& out, const std::string& name)
{
    for (const auto& v : out)
        if (v.name == name)
            return &v;
    return nullptr;
}

TEST_P(AnswerEndScenarioTest, OurAnswerEndClientPasses)
{
    conform::verdicts out = run(CLIENT_ANSWER_END_BIN);
    for (const auto& name : GetParam().scenario->names) {
        const conform::verdict* v = verdict_of(out, name);
        ASSERT_NE(v, nullptr) << "no verdict for " << name;
        EXPECT_EQ(v->kind, outcome::pass) << conform::format_verdict(*v);
    }
}

TEST_P(AnswerEndScenarioTest, OurQuietClientIsJudgedAsSuch)
{
    conform::verdicts out = run(CLIENT_QUIET1_BIN);
    for (const auto& name : GetParam().scenario->names) {
        const conform::verdict* v = verdict_of(out, name);
        ASSERT_NE(v, nullptr) << "no verdict for " << name;
        // A check absent from the table leaves this null, and the assertion below ends the test
        // before it is dereferenced.
        const quiet_client_verdict* expected = nullptr;
        for (const auto& q : QUIET_CLIENT)
            if (name == q.check)
                expected = &q;
        ASSERT_NE(expected, nullptr) << "no expectation for " << name;
        EXPECT_EQ(v->kind, expected->kind) << conform::format_verdict(*v);
    }
}

INSTANTIATE_TEST_SUITE_P(Kit, AnswerEndScenarioTest, testing::ValuesIn(every_scenario()), case_name);

// --client-decision selects the answer-end scenarios; any other value is a
// usage error naming it.
TEST(AnswerEndOption, IsReadAndChecked)
{
    struct option_case {
        std::vector<const char*> argv;
        bool accepted;
        bool answer_end;
        const char* error;
    };
    // The third case shows that the last of two decisions wins. The fifth gives an empty value and
    // gets the option's own message, because parse_arguments tests the decision before its general
    // check for empty values. The last has no value at all, which is a different error.
    const option_case cases[] = {
        {{"ugbits-conform", "--client", "c"}, true, false, ""},
        {{"ugbits-conform", "--client", "c", "--client-decision", "answer-end"}, true, true, ""},
        {{"ugbits-conform", "--client-decision", "answer-end", "--client-decision", "quiet", "--client", "c"}, true,
         false, ""},
        {{"ugbits-conform", "--client", "c", "--client-decision", "answer_end"}, false, false,
         "--client-decision needs quiet or answer-end, not \"answer_end\""},
        {{"ugbits-conform", "--client", "c", "--client-decision", ""}, false, false,
         "--client-decision needs quiet or answer-end, not \"\""},
        {{"ugbits-conform", "--client", "c", "--client-decision"}, false, false, "--client-decision needs a value"},
    };
    for (const auto& c : cases) {
        // Settings start fresh for each case, so an answer_end set by one cannot leak into the
        // next.
        conform::settings s;
        std::string error;
        bool accepted = conform::parse_arguments(static_cast<int>(c.argv.size()), c.argv.data(), s, error);
        // Adds the case's last argument to a failure message, as the loop alone would not tell
        // which case failed.
        SCOPED_TRACE(c.argv.back());
        EXPECT_EQ(accepted, c.accepted) << error;
        if (accepted)
            EXPECT_EQ(s.answer_end, c.answer_end);
        else
            EXPECT_EQ(error, c.error);
    }
}

}  // namespace
