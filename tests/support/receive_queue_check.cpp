// SPDX-License-Identifier: MIT
// The precondition of the end-to-end tests, checked once before them: in a
// private network like theirs, a socket gets the 4 MiB receive queue the
// client asks for. Prints one line and exits 1 when it does not.
#include <cstdio>
#include <string>

#include "harness.h"

int main()
{
    if (!harness::enter_private_network())
        std::fprintf(stderr, "note: no private network namespace available; checking on the host\n");
    std::string why;
    if (!harness::receive_queue_granted(&why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    std::printf("the 4 MiB receive queue is granted here\n");
    return 0;
}
