#!/usr/bin/env bash
# CPU figures from the Google Benchmark program: the server's full answer
# against a bare sendmmsg loop sending the same datagrams (in the same run,
# repetitions interleaved at random so drift hits both alike), and the
# client's intake per datagram. Writes a Markdown table and prints it.
#
# Usage: bash bench/cpu.sh CPU_BENCH_BINARY OUTPUT_MD TITLE MIN_TIME REPETITIONS
set -euo pipefail

binary=$1 out=$2 title=$3 min_time=$4 reps=$5
csv=$(mktemp)
trap 'rm -f "$csv" "$csv.log"' EXIT

"$binary" --benchmark_min_time="$min_time" --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out="$csv" --benchmark_out_format=csv >/dev/null 2>"$csv.log" \
    || { cat "$csv.log" >&2; exit 1; }

# Median CPU time and real time of one benchmark, as "cpu real".
median_of() {
    awk -F, -v name="\"$1_median\"" '$1 == name { print $4, $3; found = 1 } END { exit !found }' "$csv"
}
read -r answer_cpu answer_real < <(median_of server_full_answer)
read -r bare_cpu bare_real < <(median_of bare_sendmmsg)
read -r intake_cpu intake_real < <(median_of client_record_chunk)
ratio=$(awk -v a="$answer_cpu" -v b="$bare_cpu" 'BEGIN { printf "%.2f", a / b }')

{
    echo "### $title"
    echo
    echo "Medians of $reps repetitions of at least $min_time s each, interleaved;" \
        "$(nproc) cores, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(date -u '+%Y-%m-%d %H:%M UTC')."
    echo
    echo "| benchmark | CPU time | wall time |"
    echo "|---|---|---|"
    printf '| server full answer, 1024 datagrams | %.0f µs | %.0f µs |\n' "$answer_cpu" "$answer_real"
    printf '| bare sendmmsg loop, the same 1024 datagrams | %.0f µs | %.0f µs |\n' "$bare_cpu" "$bare_real"
    printf '| **ratio, server / bare** | **%s** | |\n' "$ratio"
    printf '| client intake (record_chunk), one datagram | %.1f ns | %.1f ns |\n' "$intake_cpu" "$intake_real"
} >"$out"
cat "$out"
# The ratio on its own last line, for the caller.
echo "CPU_RATIO $ratio"
