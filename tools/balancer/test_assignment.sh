#!/usr/bin/env bash
# The health loop's choice of map elements (bucket -> server) for each set of
# live servers, and its usage errors. Needs no network.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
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
usage_case "no servers"
usage_case "a host name" server1.example
usage_case "an unknown option" -x 192.0.2.1
usage_case "a bad iteration count" -n many 192.0.2.1
status=0
"$here/health_loop.sh" -p /nonexistent/ugbits-probe 192.0.2.1 >/dev/null 2>"$scratch_err" || status=$?
check "a missing probe program" "$status:$(cat "$scratch_err")" "2:health: no probe program \"/nonexistent/ugbits-probe\""

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
