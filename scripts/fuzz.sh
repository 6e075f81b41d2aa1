#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Usage: scripts/fuzz.sh [SECONDS]
#
# Builds the fuzz targets of tests/fuzz with clang's libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer into build/fuzz, then runs every target for
# SECONDS (default 60) at the same time, each on a scratch copy of its seed
# corpus, so nothing new is written into the repository. Exits non-zero when
# any target finds a fault, naming the target and the file that holds the
# input that caused it (kept under build/fuzz/findings/).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [SECONDS]   (a whole number of seconds per target, at least 1)" >&2
    exit 2
fi

# shellcheck source-path=SCRIPTDIR source=packages.sh
. scripts/packages.sh
ensure_packages "${FUZZ_PACKAGES[@]}"

# target name, the project sources it needs besides its own, and the longest
# input the fuzzer makes: a few full chunk datagrams in a row for the client,
# a little more than the server's receive takes for the server.
targets=(client_chunks server_requests)
declare -A extra_sources=([client_chunks]=client/reassembly_store.cpp [server_requests]="")
declare -A max_len=([client_chunks]=8192 [server_requests]=1100)

build_dir=build/fuzz
mkdir -p "$build_dir"
# shellcheck disable=SC2054  # the commas separate sanitizers within one flag
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -Wall -Wextra -Wpedantic
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -Iprotocol -Iclient -Iserver)
for target in "${targets[@]}"; do
    echo "== building $target"
    # shellcheck disable=SC2086  # the extra sources are a word list
    clang++ "${flags[@]}" "tests/fuzz/${target}_target.cpp" ${extra_sources[$target]} -o "$build_dir/$target"
done

scratch=$(mktemp -d)
pids=()
# Stops the fuzzers this script started (if still running) and removes the
# scratch corpora, on every way out.
# shellcheck disable=SC2317  # called through the trap
clean_up() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    rm -rf "$scratch"
}
trap clean_up EXIT
trap 'exit 130' INT TERM

for target in "${targets[@]}"; do
    cp -r "tests/fuzz/corpus/$target" "$scratch/$target"
    findings="$build_dir/findings/$target"
    rm -rf "$findings"
    mkdir -p "$findings"
    echo "== fuzzing $target for $seconds s (log: $build_dir/$target.log)"
    # The dictionary holds the wire format's tokens, and value profiling
    # steers mutations towards the bounds the code compares against: with
    # both, an off-by-one at a bound is found within seconds. Standard input
    # is not used; CI may have none.
    "$build_dir/$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 \
        -dict="tests/fuzz/$target.dict" -use_value_profile=1 \
        -print_final_stats=1 -artifact_prefix="$findings/" "$scratch/$target" \
        </dev/null >"$build_dir/$target.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    log="$build_dir/$target.log"
    status=0
    wait "${pids[$i]}" || status=$?
    # The last status line: executions, coverage (cov: edges, ft: features),
    # corpus size and speed.
    summary=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
    echo "$target: ${summary:-no status line}"
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb):' "$log" | sed "s/^/$target: /" || true
    if [ "$status" -ne 0 ]; then
        failed=1
        # The report from its first line (a broken invariant, a sanitizer's
        # error, a signal, a time-out or running out of memory) on.
        echo "FINDING in $target (exit status $status); from $log:" >&2
        sed -n '/invariant broken\|ERROR: \|runtime error\|deadly signal\|ALARM\|out-of-memory/,$p' "$log" \
            | head -n 30 >&2
        crash=$(find "$build_dir/findings/$target" -type f \
            \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | head -n 1)
        echo "FINDING in $target: input ${crash:-not saved, see $log}" >&2
        echo "reproduce with: $build_dir/$target ${crash:-}" >&2
    fi
done
exit "$failed"
