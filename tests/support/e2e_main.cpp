// SPDX-License-Identifier: MIT
// Entry point of the end-to-end test programs. CTest runs each test case as a
// process of its own; each moves into a private network first, so the fixed
// port 60019 never collides and the cases run in parallel.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "harness.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!testing::GTEST_FLAG(list_tests)) {
        if (!harness::enter_private_network())
            std::fprintf(stderr, "note: no private network namespace available; running on the host loopback\n");
        // Without the client's receive queue the cases would fail with
        // diffs that look like lost datagrams; stop before any of them. (Under
        // CTest the e2e_receive_queue test says so once and these cases are
        // not run at all.)
        std::string why;
        if (!harness::receive_queue_granted(&why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
