# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by the test scripts that run jobs side by side inside their one
# CTest slot: how many at once. The bound is the suite's one decision,
# TEST_FANOUT in the top-level CMakeLists.txt, which CTest passes to each
# such test in its environment (8 when a script is run by hand).
#
# fanout_width WANTED: prints WANTED, at most the machine's cores and at
# most $TEST_FANOUT.
fanout_width() {
    local width=$1 cores
    cores=$(nproc 2>/dev/null || echo 1)
    [ "$width" -le "$cores" ] || width=$cores
    [ "$width" -le "${TEST_FANOUT:-8}" ] || width=${TEST_FANOUT:-8}
    echo "$width"
}
