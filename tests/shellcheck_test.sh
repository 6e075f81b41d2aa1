#!/usr/bin/env bash
# Every shell script of the project passes shellcheck, at its default
# severity (style and up), each script checked with the files it sources.
# Usage: shellcheck_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
scripts=()
while IFS= read -r -d '' script; do
    scripts+=("$script")
done < <(find . \( -path ./build -o -path ./.git \) -prune -o -name '*.sh' -type f -print0 | sort -z)
if [ ${#scripts[@]} -eq 0 ]; then
    echo "FAIL: no shell scripts found under $1" >&2
    exit 1
fi
shellcheck --external-sources "${scripts[@]}"
echo "shellcheck: ${#scripts[@]} scripts clean"
