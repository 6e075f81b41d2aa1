// SPDX-License-Identifier: MIT
// The base fixture of the fault tests: two-program tests that also install
// nftables rules, only ever in the test process's own network namespace, and
// remove them at the end of every case.
#pragma once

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

#include "fault_support.h"
#include "harness.h"
#include "two_programs.h"

class FaultTest : public TwoProgramTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fault::network_is_private()) << "refusing to install firewall rules outside a private namespace";
        TwoProgramTest::SetUp();
    }
    void TearDown() override
    {
        TwoProgramTest::TearDown();
        if (fault::network_is_private())
            fault::clear_rules();
    }

    // Runs body(i) for each named variant at once, each in a process forked
    // from this one, with a network namespace, working directories and fault
    // rules of its own. Variants that spend their time waiting out quiet
    // periods then take together about as long as the longest one. Each
    // child reports its failures as they happen, under its variant's name;
    // the case fails for every child that failed.
    void run_side_by_side(const std::vector<std::string>& names, const std::function<void(std::size_t)>& body)
    {
        std::vector<pid_t> children;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Nothing buffered here may be written again by a child.
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid < 0) {
                ADD_FAILURE() << "fork for " << names[i] << ": " << std::strerror(errno);
                break;
            }
            if (pid == 0)
                run_child(names[i], [&] { body(i); });
            children.push_back(pid);
        }
        for (std::size_t i = 0; i < children.size(); ++i) {
            int status = 0;
            if (waitpid(children[i], &status, 0) != children[i])
                ADD_FAILURE() << "waitpid for " << names[i] << ": " << std::strerror(errno);
            else
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << names[i] << " failed (its failures are above): "
                    << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                          : "signal " + std::to_string(WTERMSIG(status)));
        }
    }

private:
    [[noreturn]] void run_child(const std::string& name, const std::function<void()>& body)
    {
        // Whole lines, so that the children's reports interleave only
        // between lines.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        {
            SCOPED_TRACE(name);
            if (!harness::enter_private_network()) {
                ADD_FAILURE() << "no network namespace of its own";
            } else {
                start_afresh_in_child();
                // An exception must not carry the child back into the test
                // runner, which would go on with the parent's other cases.
                try {
                    body();
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "exception: " << e.what();
                } catch (...) {
                    ADD_FAILURE() << "unknown exception";
                }
            }
        }
        TearDown();
        std::fflush(nullptr);
        _exit(HasFailure() ? 1 : 0);
    }
};
