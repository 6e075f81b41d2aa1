#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every shell script of the project passes shellcheck, at its default
# severity (style and up), each script checked with the files it sources:
# the *.sh files and the Debian package's maintainer scripts (POSIX sh).
# Usage: shellcheck_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
scripts=()
while IFS= read -r -d '' script; do
    scripts+=("$script")
done < <(find . \( -path ./build -o -path ./.git \) -prune -o \( -name '*.sh' -o -path './tools/install/maintainer/*' \) -type f -print0 |
    sort -z)
if [ ${#scripts[@]} -eq 0 ]; then
    echo "FAIL: no shell scripts found under $1" >&2
    exit 1
fi
# A few scripts per shellcheck, on up to four cores at once (within the
# suite's bound, tools/lib/fanout.sh): each run also reads the files its
# scripts source, so the runs are independent.
# shellcheck source=tools/lib/fanout.sh
. tools/lib/fanout.sh
jobs=$(fanout_width 4)
status=0
printf '%s\0' "${scripts[@]}" | xargs -0 -n 2 -P "$jobs" shellcheck --external-sources || status=$?
if [ "$status" -ne 0 ]; then
    echo "FAIL: shellcheck found problems (xargs status $status)" >&2
    exit 1
fi
echo "shellcheck: ${#scripts[@]} scripts clean"
