// Entry point of the end-to-end test programs. CTest runs each test case as a
// process of its own; each moves into a private network first, so the fixed
// port 60019 never collides and the cases run in parallel.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "harness.h"

namespace {

// Skips every case, saying why, when the client's receive queue cannot be
// granted here: the cases would fail with diffs that look like lost
// datagrams. (Under CTest the e2e_receive_queue test reports it first and
// these cases are not run at all.)
class receive_queue_required : public testing::Environment {
public:
    explicit receive_queue_required(std::string why) : why_(std::move(why)) {}
    void SetUp() override { GTEST_SKIP() << why_; }

private:
    std::string why_;
};

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!testing::GTEST_FLAG(list_tests)) {
        if (!harness::enter_private_network())
            std::fprintf(stderr, "note: no private network namespace available; running on the host loopback\n");
        std::string why;
        if (!harness::receive_queue_granted(&why)) {
            std::fprintf(stderr, "SKIPPED: %s\n", why.c_str());
            testing::AddGlobalTestEnvironment(new receive_queue_required(why));
        }
    }
    return RUN_ALL_TESTS();
}
