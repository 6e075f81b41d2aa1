// SPDX-License-Identifier: MIT
// The base fixture of the fault tests: two-program tests that also install
// nftables rules, only ever in the test process's own network namespace, and
// remove them at the end of every case.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "fault_support.h"
#include "harness.h"
#include "side_by_side.h"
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

    // Runs the variants all at once, each in a process forked from this
    // one, with a network namespace, working directories and fault rules of
    // its own (side_by_side.h). Each child reports its failures under its
    // variant's name; the case fails for every child that failed.
    void run_side_by_side(const std::vector<side_by_side::variant>& variants)
    {
        side_by_side::run(variants, {[this] { start_afresh_in_child(); }, [this] { TearDown(); }});
    }
};
