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

# As many tests at once as there are cores, no more: several judge how long
# a program takes to decide or how evenly it sends, which a machine with
# more tests than cores would decide instead.
jobs=$(nproc)
for preset in default sanitize; do
    echo "== $preset build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done

echo "== fuzzing"
bash scripts/fuzz.sh 60
