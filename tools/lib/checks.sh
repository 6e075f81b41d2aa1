# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by test scripts that run many checks and report every one that
# fails before failing the test as a whole.
#
# fail TEXT...: names a failed check on standard error and goes on.
# end_checks WHAT: when any check failed, says how many WHAT failed and
# exits 1; otherwise returns.
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

end_checks() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures $1 failed" >&2
        exit 1
    fi
}
