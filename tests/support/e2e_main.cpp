// Entry point of the end-to-end test programs. CTest runs each test case as a
// process of its own; each moves into a private network first, so the fixed
// port 60019 never collides and the cases run in parallel.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "harness.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!testing::GTEST_FLAG(list_tests) && !harness::enter_private_network())
        std::fprintf(stderr, "note: no private network namespace available; running on the host loopback\n");
    return RUN_ALL_TESTS();
}
