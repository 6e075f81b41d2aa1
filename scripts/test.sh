#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test, first in the release build, then
# under AddressSanitizer and UndefinedBehaviorSanitizer, and then fuzzes each
# fuzz target for a minute. Exits non-zero when anything fails; a failing
# test stops it before the fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source-path=SCRIPTDIR source=packages.sh
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

# Tests one per core, at most 8 at once: several judge how long a program
# takes to decide or how evenly it sends, which a machine with more tests
# than cores (or many at once) would decide instead.
jobs=$(nproc)
test_jobs=$((jobs < 8 ? jobs : 8))
for preset in default sanitize; do
    echo "== $preset build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$test_jobs"
done

echo "== fuzzing"
bash scripts/fuzz.sh 60
