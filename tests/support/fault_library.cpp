// SPDX-License-Identifier: MIT
// Where the end-to-end tests find the preloaded fault module of this build.
// Kept apart from the harness, which the installed conformance kit is made
// from too and which must name no file of the build tree.
#include "harness.h"

namespace harness {

launch_options failing(const std::string& call)
{
    launch_options options;
    options.preload = FAIL_FIRST_CALL_LIB;
    options.fail_first = call;
    return options;
}

}  // namespace harness
