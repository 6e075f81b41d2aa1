// SPDX-License-Identifier: MIT
// Variants of one test case run at once, each in a process forked from the
// case, with a network namespace of its own and whatever else its fixture
// gives it afresh (directories, a recording, rules). Variants that spend
// their time waiting (quiet periods, a paced server) then take together
// about as long as the longest one. Each child reports its failures as they
// happen, under its variant's name; the case fails for every child that
// failed. What a child records with RecordProperty is recorded for the case
// too, its key led by the variant's name.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace side_by_side {

// One variant: its name, under which its child reports its failures, and
// what the child runs.
struct variant {
    std::string name;
    std::function<void()> run;
};

// What the fixture does in each child besides the variant itself.
struct child_steps {
    // Once the child is in its own network namespace: leaves what it shares
    // with the parent (programs, directories) to the parent and takes its
    // own.
    std::function<void()> start_afresh;
    // Ends what the child started (the fixture's TearDown).
    std::function<void()> tear_down;
};

namespace detail {

// Runs one step in a child. An exception must not carry the child back into
// the test runner, which would go on with the parent's other cases.
inline void run_step(const std::function<void()>& step)
{
    try {
        step();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "exception: " << e.what();
    } catch (...) {
        ADD_FAILURE() << "unknown exception";
    }
}

inline void write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// The properties the child recorded from property `first` on, one
// "key<TAB>value" line each.
inline void send_properties(int fd, const testing::TestResult& result, int first)
{
    std::string lines;
    for (int i = first; i < result.test_property_count(); ++i) {
        std::string value = result.GetTestProperty(i).value();
        for (char& c : value)
            if (c == '\n' || c == '\t')
                c = ' ';
        lines += std::string(result.GetTestProperty(i).key()) + "\t" + value + "\n";
    }
    write_all(fd, lines);
}

// Records for the case what one child sent, until the child ends.
inline void record_properties(int fd, const std::string& name)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t at = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at)) {
        const std::string line = text.substr(at, end - at);
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos)
            testing::Test::RecordProperty(name + "_" + line.substr(0, tab), line.substr(tab + 1));
    }
}

[[noreturn]] inline void run_child(const std::string& name, const std::function<void()>& body, const child_steps& steps,
                                   int report_fd)
{
    // Whole lines, so that the children's reports interleave only between
    // lines.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const testing::TestResult& result = *testing::UnitTest::GetInstance()->current_test_info()->result();
    // What the case had recorded before the fork (an earlier wave's failed
    // child among it) is the parent's, not this child's.
    const int inherited_properties = result.test_property_count();
    const int inherited_parts = result.total_part_count();
    {
        SCOPED_TRACE(name);
        if (!harness::enter_private_network()) {
            ADD_FAILURE() << "no network namespace of its own";
        } else {
            run_step([&] {
                steps.start_afresh();
                body();
            });
        }
        run_step(steps.tear_down);
    }
    send_properties(report_fd, result, inherited_properties);
    bool failed = false;
    for (int i = inherited_parts; i < result.total_part_count(); ++i)
        failed = failed || result.GetTestPartResult(i).failed();
    std::fflush(nullptr);
    _exit(failed ? 1 : 0);
}

}  // namespace detail

// The suite's bound on variants at once (TEST_FANOUT in the top-level
// CMakeLists.txt).
#ifndef TEST_FANOUT
#define TEST_FANOUT 8
#endif
inline constexpr std::size_t MOST_AT_ONCE = TEST_FANOUT;

// Runs the variants, each in a process forked from this one, at_once at a
// time (all at once unless fewer are given), never more than MOST_AT_ONCE,
// and waits for them all.
inline void run(const std::vector<variant>& variants, const child_steps& steps,
                std::size_t at_once = static_cast<std::size_t>(-1))
{
    if (at_once > MOST_AT_ONCE)
        at_once = MOST_AT_ONCE;
    for (std::size_t first = 0; first < variants.size(); first += at_once) {
        const std::size_t end = variants.size() - first < at_once ? variants.size() : first + at_once;
        std::vector<pid_t> children;
        std::vector<int> reports;
        for (std::size_t i = first; i < end; ++i) {
            const std::string& name = variants[i].name;
            // The child's end closes on exec, so no program it starts keeps
            // the parent reading.
            int report[2];
            if (pipe2(report, O_CLOEXEC) != 0) {
                ADD_FAILURE() << "pipe for " << name << ": " << std::strerror(errno);
                break;
            }
            // Nothing buffered here may be written again by a child.
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid < 0) {
                ADD_FAILURE() << "fork for " << name << ": " << std::strerror(errno);
                close(report[0]);
                close(report[1]);
                break;
            }
            if (pid == 0) {
                close(report[0]);
                detail::run_child(name, variants[i].run, steps, report[1]);
            }
            close(report[1]);
            children.push_back(pid);
            reports.push_back(report[0]);
        }
        for (std::size_t k = 0; k < children.size(); ++k) {
            const std::string& name = variants[first + k].name;
            detail::record_properties(reports[k], name);
            close(reports[k]);
            int status = 0;
            if (waitpid(children[k], &status, 0) != children[k])
                ADD_FAILURE() << "waitpid for " << name << ": " << std::strerror(errno);
            else
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << name << " failed (its failures are above): "
                    << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                          : "signal " + std::to_string(WTERMSIG(status)));
        }
        if (children.size() < end - first)
            return;
    }
}

}  // namespace side_by_side
