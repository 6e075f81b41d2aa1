// SPDX-License-Identifier: MIT
// The base fixture of the fault tests: two-program tests that also install
// nftables rules, only ever in the test process's own network namespace, and
// remove them at the end of every case.
#pragma once

#include <gtest/gtest.h>

#include "fault_support.h"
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
};
