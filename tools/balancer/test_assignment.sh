#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The health loop's choice of map elements (bucket -> server) for each set of
# live servers, its usage errors, and whole runs of it (bounded by -n) with
# stand-in probes that decide which servers answer, against the ruleset of
# balancer.nft loaded in a private network namespace.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source-path=SCRIPTDIR source=../lib/private_network.sh
. "$here/../lib/private_network.sh"
enter_private_network "$@"
# shellcheck source-path=SCRIPTDIR source=health_loop.sh
. "$here/health_loop.sh"

failures=0
check() {
    local name=$1 got=$2 want=$3
    if [ "$got" != "$want" ]; then
        echo "FAIL: $name:"$'\n'"  got:      $got"$'\n'"  expected: $want" >&2
        failures=$((failures + 1))
    else
        echo "ok: $name"
    fi
}

# The servers the elements name, bucket by bucket, blank-separated.
targets() { bucket_elements "$@" | sed 's/[0-9]* : //g; s/, / /g'; }

check "all live: each bucket on its own server" "$(targets 6 "a b c" "a b c")" "a b c a b c"
check "elements are nft's \"bucket : server\"" "$(bucket_elements 3 "10.0.0.1 10.0.0.2" "10.0.0.1 10.0.0.2")" \
    "0 : 10.0.0.1, 1 : 10.0.0.2, 2 : 10.0.0.1"
check "b dead: only b's buckets move, shared out in turn" "$(targets 12 "a b c" "a c")" \
    "a a c a c c a a c a c c"
check "a dead: its buckets alternate between b and c" "$(targets 12 "a b c" "b c")" \
    "b b c c b c b b c c b c"
check "one left: it takes every bucket" "$(targets 6 "a b c" "c")" "c c c c c c"
check "a single server" "$(targets 4 "a" "a")" "a a a a"

# A dead server's buckets are shared evenly: 60 buckets, 3 servers, one dead.
share=$(targets 60 "a b c" "a c" | tr ' ' '\n' | sort | uniq -c | awk '{ print $2 "=" $1 }' | paste -sd ' ')
check "60 buckets, b dead: 30 each" "$share" "a=30 c=30"
share=$(targets 60 "a b c d e" "a b c e" | tr ' ' '\n' | sort | uniq -c | awk '{ print $2 "=" $1 }' | paste -sd ' ')
check "60 buckets, 5 servers, d dead: 15 each" "$share" "a=15 b=15 c=15 e=15"

# Every bucket is present, numbered 0 to BUCKETS - 1.
check "60 buckets numbered 0 to 59" "$(bucket_elements 60 "a b c" "b" | grep -o '[0-9]* :' | tr -d ' :' | paste -sd ' ')" \
    "$(seq 0 59 | paste -sd ' ')"

# Usage errors: status 2 and the usage line, before anything is touched.
usage_case() {
    local name=$1 status=0
    shift
    "$here/health_loop.sh" "$@" >/dev/null 2>"$scratch_err" || status=$?
    check "$name: status" "$status" 2
    check "$name: message" "$(head -n 1 "$scratch_err")" \
        "usage: health_loop.sh [-n ITERATIONS] [-s STOP_FILE] [-t TIMEOUT_MS] [-p PROBE] [-c] SERVER..."
}
scratch_err=$(mktemp)
trap 'rm -f "$scratch_err"' EXIT
command -v nft >/dev/null 2>&1 || { echo "FAIL: nft is not installed (Debian package nftables)" >&2; exit 1; }
usage_case "no servers"
usage_case "a host name" server1.example
usage_case "an unknown option" -x 192.0.2.1
usage_case "a bad iteration count" -n many 192.0.2.1
status=0
"$here/health_loop.sh" -p /nonexistent/ugbits-probe 192.0.2.1 >/dev/null 2>"$scratch_err" || status=$?
check "a missing probe program" "$status:$(cat "$scratch_err")" "2:health: no probe program \"/nonexistent/ugbits-probe\""

# Whole runs, against the real ruleset. A stand-in probe answers for every
# server but the ones listed in $scratch_dir/dead; it records its arguments.
scratch_dir=$(mktemp -d)
trap 'rm -f "$scratch_err"; rm -rf "$scratch_dir"' EXIT
cat >"$scratch_dir/probe" <<'PROBE'
#!/bin/sh
echo "$*" >>"$(dirname "$0")/calls"
if grep -qx "$3" "$(dirname "$0")/dead" 2>/dev/null; then
    echo "stand-in: $3 is dead" >&2
    exit 1
fi
exit 0
PROBE
chmod +x "$scratch_dir/probe"
servers=(198.18.1.11 198.18.1.12 198.18.1.13)

status=0
"$here/health_loop.sh" -n 1 -p "$scratch_dir/probe" "${servers[@]}" >/dev/null 2>"$scratch_err" || status=$?
check "no ruleset loaded" "$status:$(cat "$scratch_err")" \
    "1:health: no balancing rule (jhash ... map @backends) in table ip ugbits_balancer; load balancer.nft first"

nft -D VIP=192.0.2.10 -D "SERVERS={ ${servers[0]}, ${servers[1]}, ${servers[2]} }" -f "$here/balancer.nft"
map_targets() {
    nft list map ip ugbits_balancer backends | grep -o '[0-9]* : 198\.18\.1\.[0-9]*' | sort -n |
        awk '{ print $3 }' | paste -sd ' '
}
# run_loop ITERATIONS: the loop, bounded; its output in $scratch_dir/out.
run_loop() {
    status=0
    "$here/health_loop.sh" -n "$1" -t 250 -p "$scratch_dir/probe" "${servers[@]}" >"$scratch_dir/out" 2>&1 || status=$?
}

run_loop 2
check "all answer: the loop stops by itself after 2 rounds" "$status" 0
check "all answer: every server up" "$(cat "$scratch_dir/out")" \
    "health: 198.18.1.11 up"$'\n'"health: 198.18.1.12 up"$'\n'"health: 198.18.1.13 up"
check "all answer: the map, 60 buckets in turn" "$(map_targets)" \
    "$(targets 60 "${servers[*]}" "${servers[*]}")"
check "each probe is asked with the time-out and one server" "$(sort -u "$scratch_dir/calls" | paste -sd ',')" \
    "-t 250 198.18.1.11,-t 250 198.18.1.12,-t 250 198.18.1.13"
check "two rounds of three probes" "$(wc -l <"$scratch_dir/calls")" 6

echo 198.18.1.12 >"$scratch_dir/dead"
run_loop 1
check "one dead: reported with the probe's message" "$(grep 198.18.1.12 "$scratch_dir/out")" \
    "health: 198.18.1.12 down (stand-in: 198.18.1.12 is dead)"
check "one dead: out of the map, its buckets shared" "$(map_targets)" \
    "$(targets 60 "${servers[*]}" "198.18.1.11 198.18.1.13")"

printf '%s\n' "${servers[@]}" >"$scratch_dir/dead"
run_loop 1
check "none answers: said so" "$(tail -n 1 "$scratch_dir/out")" "health: no server answers; the map is left as it is"
check "none answers: the map left as it was" "$(map_targets)" \
    "$(targets 60 "${servers[*]}" "198.18.1.11 198.18.1.13")"

: >"$scratch_dir/dead"
run_loop 1
check "all back: the map as at first" "$(map_targets)" "$(targets 60 "${servers[*]}" "${servers[*]}")"

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
