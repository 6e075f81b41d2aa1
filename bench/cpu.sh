#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CPU figures from the Google Benchmark program (bench/cpu_bench.cpp): one
# full answer sent by the server's send path (with segmentation offload, and
# with sendmmsg only), by one sendto per chunk, by a bare sendmmsg loop and
# by a bare segmentation-offload loop, all into one sink on loopback; and the
# client's intake per datagram. Medians of several repetitions. Writes the
# Google Benchmark JSON (the repetitions' outputs joined) as cpu.json and
# prints a Markdown table of it.
#
# Usage:
#   bash bench/cpu.sh [--smoke] OUTDIR [CPU_BENCH_BINARY]
#       writes OUTDIR/cpu.json. The binary: the one given, else
#       $BENCH_BUILD_DIR/bench/cpu_bench when BENCH_BUILD_DIR is set, else
#       one built in build/bench-cpu. Smoke mode (also BENCH_MODE=smoke):
#       short and few repetitions.
#   bash bench/cpu.sh CPU_BENCH_BINARY OUTPUT_MD TITLE MIN_TIME REPETITIONS
#       as before: writes the table to OUTPUT_MD under the heading TITLE,
#       cpu.json next to it, and ends with "CPU_RATIO r", the send path's
#       CPU time over the bare sendmmsg loop's.
#
# The benchmark runs in a network namespace of its own where it can (root),
# so that no other traffic on loopback meets its sink.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

usage() {
    echo "usage: bash bench/cpu.sh [--smoke] OUTDIR [CPU_BENCH_BINARY]" >&2
    echo "       bash bench/cpu.sh CPU_BENCH_BINARY OUTPUT_MD TITLE MIN_TIME REPETITIONS" >&2
    exit 2
}

# Builds cpu_bench on its own and prints its path.
build_benchmark() {
    local dir=$root/build/bench-cpu
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=ON >/dev/null
    cmake --build "$dir" -j 4 --target cpu_bench >/dev/null
    echo "$dir/bench/cpu_bench"
}

# run_benchmark BINARY JSON MIN_TIME REPETITIONS
# Each repetition runs in a process of its own, one after another, and the
# outputs are joined into one file with the repetitions' aggregates: the
# sendmmsg-only benchmark stops segmentation offload for the rest of its
# process (so it runs last in each), and taking turns this way lets drift
# on the machine hit every benchmark alike.
run_benchmark() {
    local binary=$1 json=$2 min_time=$3 reps=$4 parts log rep
    parts=$(mktemp -d)
    log=$parts/log
    local args=(--benchmark_min_time="$min_time" --benchmark_repetitions=1 --benchmark_out_format=json)
    local isolate=()
    if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
        isolate=(unshare -n sh -c 'ip link set lo up && exec "$@"' cpu_bench)
    fi
    for ((rep = 1; rep <= reps; ++rep)); do
        local status=0
        "${isolate[@]}" "$binary" "${args[@]}" --benchmark_out="$parts/$rep.json" >/dev/null 2>"$log" || status=$?
        if [ "$status" -ne 0 ] || [ ! -s "$parts/$rep.json" ]; then
            cat "$log" >&2
            rm -rf "$parts"
            echo "bench/cpu.sh: the CPU benchmark failed (exit status $status)" >&2
            exit 1
        fi
    done
    local files=()
    for ((rep = 1; rep <= reps; ++rep)); do
        files+=("$parts/$rep.json")
    done
    python3 "$here/report_cpu.py" --merge "$json" "${files[@]}"
    rm -rf "$parts"
}

if [ $# -eq 5 ] && [ -x "$1" ]; then
    binary=$1 out=$2 title=$3 min_time=$4 reps=$5
    outdir=$(dirname "$out")
    mkdir -p "$outdir"
    run_benchmark "$binary" "$outdir/cpu.json" "$min_time" "$reps"
    python3 "$here/report_cpu.py" --title "$title" "$outdir" >"$out"
    cat "$out"
    # The ratio on its own last line, for the caller.
    python3 "$here/report_cpu.py" --ratio "$outdir"
    exit 0
fi

min_time=1 reps=10
smoke=${BENCH_MODE:-}
if [ "${1:-}" = --smoke ]; then
    smoke=smoke
    shift
fi
if [ "$smoke" = smoke ]; then
    min_time=0.1 reps=2
fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
outdir=$1
binary=${2:-}
mkdir -p "$outdir"
if [ -z "$binary" ] && [ -n "${BENCH_BUILD_DIR:-}" ]; then
    binary=$BENCH_BUILD_DIR/bench/cpu_bench
    [ -x "$binary" ] || { echo "bench/cpu.sh: no cpu_bench in $BENCH_BUILD_DIR/bench" >&2; exit 1; }
fi
[ -n "$binary" ] || binary=$(build_benchmark)
run_benchmark "$binary" "$outdir/cpu.json" "$min_time" "$reps"
python3 "$here/report_cpu.py" "$outdir"
