#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The health loop's choice of map elements (bucket -> server) for each set of
# live servers, its verdict on each probe's outcome, its usage errors, and
# whole runs of it (bounded by -n) with stand-in probes that decide which
# servers answer, refuse, stay silent or answer slowly, against the ruleset
# of balancer.nft loaded in a private network namespace. The modes, each
# in a namespace of its own:
#   rules:    the map elements, the verdicts, the usage errors, and bounded
#             runs with servers that answer or refuse
#   silence:  a server that falls silent is down once the allowed silence
#             has passed, not before
#   slow:     a slow server holds up neither the others' probes nor its own
#   stop:     the PID file, and a TERM at any moment of the loop
#   all:      rules, silence and slow at once, each in a process of its own
#             (they mostly wait for the loop's rounds), then stop on its
#             own; each one's output printed under its name, failing when
#             any fails.
# Usage: test_assignment.sh rules|silence|slow|stop|all
set -euo pipefail
mode=${1:-}
here=$(dirname "$(realpath "$0")")
usage() {
    echo "usage: test_assignment.sh rules|silence|slow|stop|all" >&2
    exit 2
}
[ $# -eq 1 ] || usage
case $mode in
    rules | silence | slow | stop) ;;
    all)
        # shellcheck source-path=SCRIPTDIR source=../lib/side_by_side.sh
        . "$here/../lib/side_by_side.sh"
        begin_modes
        bad=0
        start_mode rules bash "$0" rules
        start_mode silence bash "$0" silence
        start_mode slow bash "$0" slow
        end_modes || bad=1
        # The 25 loops of stop keep both cores of a small machine busy for
        # a second or two: beside them, silence's and slow's bounds on when
        # a probe starts and when a server goes down would measure the run
        # queue. So stop runs after them.
        start_mode stop bash "$0" stop
        end_modes || bad=1
        exit "$bad"
        ;;
    *) usage ;;
esac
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

command -v nft >/dev/null 2>&1 || { echo "FAIL: nft is not installed (Debian package nftables)" >&2; exit 1; }
scratch_err=$(mktemp)
# Whole runs, against the real ruleset. A stand-in probe answers for every
# server but the ones listed in $scratch_dir/dead (refused: status 1) and
# in $scratch_dir/silent (status 3 after SECONDS, "ADDRESS SECONDS" a line);
# one listed in $scratch_dir/slow ("ADDRESS SECONDS") answers after that
# long. It records its arguments, when it was started for which server, and
# when it answered for which.
scratch_dir=$(mktemp -d)
# Every process a case started ends with the mode, however it ends (the
# mode leads a process group of its own: tools/lib/private_network.sh).
trap 'end_own_processes; rm -f "$scratch_err"; rm -rf "$scratch_dir"' EXIT
trap 'exit 130' INT TERM
cat >"$scratch_dir/probe" <<'PROBE'
#!/bin/bash
dir=$(dirname "$0")
echo "$*" >>"$dir/calls"
echo "${EPOCHREALTIME//[!0-9]/} $3" >>"$dir/starts"
if grep -qx "$3" "$dir/dead" 2>/dev/null; then
    echo "stand-in: $3 is dead" >&2
    exit 1
fi
seconds=$(awk -v s="$3" '$1 == s { print $2 }' "$dir/silent" 2>/dev/null)
if [ -n "$seconds" ]; then
    # A read that times out on a pipe nobody writes to, not a sleep: stopped
    # at any moment, even as it starts, it leaves no process behind.
    read -r -t "$seconds" _ <> <(:)
    echo "stand-in: no answer from $3" >&2
    exit 3
fi
seconds=$(awk -v s="$3" '$1 == s { print $2 }' "$dir/slow" 2>/dev/null)
[ -z "$seconds" ] || sleep "$seconds"
echo "${EPOCHREALTIME//[!0-9]/} $3" >>"$dir/answers"
exit 0
PROBE
chmod +x "$scratch_dir/probe"
servers=(198.18.1.11 198.18.1.12 198.18.1.13)

load_ruleset() {
    nft -D VIP=192.0.2.10 -D "SERVERS={ ${servers[0]}, ${servers[1]}, ${servers[2]} }" -f "$here/balancer.nft"
}
map_targets() {
    nft list map ip ugbits_balancer backends | grep -o '[0-9]* : 198\.18\.1\.[0-9]*' | sort -n |
        awk '{ print $3 }' | paste -sd ' '
}
# run_loop ROUNDS [OPTION...]: the loop, bounded; its output in
# $scratch_dir/out.
run_loop() {
    local rounds=$1
    shift
    status=0
    "$here/health_loop.sh" -n "$rounds" -t 250 -p "$scratch_dir/probe" "$@" "${servers[@]}" \
        >"$scratch_dir/out" 2>&1 || status=$?
}

rules_cases() {
    check "all live: each bucket on its own server" "$(targets 6 "a b c" "a b c")" "a b c a b c"
    check "elements are nft's \"bucket : server\"" "$(bucket_elements 3 "10.0.0.1 10.0.0.2" "10.0.0.1 10.0.0.2")" \
        "0 : 10.0.0.1, 1 : 10.0.0.2, 2 : 10.0.0.1"
    check "b dead: only b's buckets move, shared out in turn" "$(targets 12 "a b c" "a c")" \
        "a a c a c c a a c a c c"
    check "a dead: its buckets alternate between b and c" "$(targets 12 "a b c" "b c")" \
        "b b c c b c b b c c b c"
    check "one left: it takes every bucket" "$(targets 6 "a b c" "c")" "c c c c c c"
    check "a single server" "$(targets 4 "a" "a")" "a a a a"

    # A dead server's buckets are shared evenly: 60 buckets, 3 servers, one
    # dead.
    local share
    share=$(targets 60 "a b c" "a c" | tr ' ' '\n' | sort | uniq -c | awk '{ print $2 "=" $1 }' | paste -sd ' ')
    check "60 buckets, b dead: 30 each" "$share" "a=30 c=30"
    share=$(targets 60 "a b c d e" "a b c e" | tr ' ' '\n' | sort | uniq -c | awk '{ print $2 "=" $1 }' | paste -sd ' ')
    check "60 buckets, 5 servers, d dead: 15 each" "$share" "a=15 b=15 c=15 e=15"

    # Every bucket is present, numbered 0 to BUCKETS - 1.
    check "60 buckets numbered 0 to 59" \
        "$(bucket_elements 60 "a b c" "b" | grep -o '[0-9]* :' | tr -d ' :' | paste -sd ' ')" \
        "$(seq 0 59 | paste -sd ' ')"

    # The verdict on one server: STATE STATUS SILENT_US DOWN_AFTER_US ->
    # state. Only silence (3) or no outcome at all waits for DOWN_AFTER; an
    # answer brings a server up at once, anything else takes it down at once.
    local state silent down_after want
    while read -r state status silent down_after want; do
        check "next_state $state $status silent $silent of $down_after" \
            "$(next_state "$state" "$status" "$silent" "$down_after")" "$want"
    done <<'CASES'
unknown 0 0 15000000 up
down 0 99000000 15000000 up
up 0 0 15000000 up
up 1 0 15000000 down
unknown 1 0 15000000 down
up 2 0 15000000 down
up 127 0 15000000 down
up 3 14999999 15000000 up
up 3 15000000 15000000 down
unknown 3 100 15000000 unknown
unknown 3 15000000 15000000 down
down 3 1 15000000 down
up none 14999999 15000000 up
up none 15000001 15000000 down
unknown none 15000001 15000000 down
down none 15000001 15000000 down
CASES

    # Usage errors: status 2 and the usage line, before anything is touched.
    usage_case() {
        local name=$1 status=0
        shift
        "$here/health_loop.sh" "$@" >/dev/null 2>"$scratch_err" || status=$?
        check "$name: status" "$status" 2
        check "$name: message" "$(head -n 1 "$scratch_err")" "$USAGE"
    }
    usage_case "no servers"
    usage_case "a host name" server1.example
    usage_case "an unknown option" -x 192.0.2.1
    usage_case "a bad round count" -n many 192.0.2.1
    usage_case "a zero interval" -i 0 192.0.2.1
    usage_case "a time-out that is not a number" -t 1s 192.0.2.1
    usage_case "a negative down-after" -d -5 192.0.2.1
    status=0
    "$here/health_loop.sh" -p /nonexistent/ugbits-probe 192.0.2.1 >/dev/null 2>"$scratch_err" || status=$?
    check "a missing probe program" "$status:$(cat "$scratch_err")" "2:health: no probe program \"/nonexistent/ugbits-probe\""

    status=0
    "$here/health_loop.sh" -n 1 -p "$scratch_dir/probe" "${servers[@]}" >/dev/null 2>"$scratch_err" || status=$?
    check "no ruleset loaded" "$status:$(cat "$scratch_err")" \
        "1:health: no balancing rule (jhash ... map @backends) in table ip ugbits_balancer; load balancer.nft first"

    load_ruleset
    run_loop 2 -i 200
    check "all answer: the loop stops by itself after 2 rounds" "$status" 0
    # The loop says so as each probe ends, in no set order.
    check "all answer: every server up" "$(sort "$scratch_dir/out")" \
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
}

# Silence is not death until it has lasted: a server that answered, then
# leaves every probe unanswered (each one silent for 0.3 s), stays in the
# map for the allowed silence (1.5 s here) and is out soon after.
silence_case() {
    load_ruleset
    : >"$scratch_dir/silent"
    rm -f "$scratch_dir/stop"
    "$here/health_loop.sh" -i 250 -t 300 -d 1500 -s "$scratch_dir/stop" -p "$scratch_dir/probe" "${servers[@]}" \
        >"$scratch_dir/out" 2>&1 &
    local loop_pid=$! tries=50
    all_up() { [ "$(grep -c ' up$' "$scratch_dir/out")" -eq 3 ]; }
    until all_up || [ "$tries" -eq 0 ]; do sleep 0.1; tries=$((tries - 1)); done
    echo "198.18.1.12 0.3" >"$scratch_dir/silent"
    sleep 1
    check "silent for 1 s of the 1.5 s allowed: still in the map" "$(map_targets)" \
        "$(targets 60 "${servers[*]}" "${servers[*]}")"
    tries=30
    until grep -q '198.18.1.12 down' "$scratch_dir/out" || [ "$tries" -eq 0 ]; do sleep 0.1; tries=$((tries - 1)); done
    local down_seen=${EPOCHREALTIME//[!0-9]/}
    # The silence began with the last answer for 198.18.1.12, which may have
    # come a round before the list above was written (or just after, from a
    # probe already past reading it): the loop counts from when it saw that
    # answer, never earlier.
    local silent_since
    silent_since=$(awk '$2 == "198.18.1.12" && $1 > t { t = $1 } END { print t }' "$scratch_dir/answers")
    local down_ms=$(((down_seen - ${silent_since:-0}) / 1000))
    touch "$scratch_dir/stop"
    wait "$loop_pid" || true
    check "silent past 1.5 s: down, with the last probe's message" "$(grep '198.18.1.12 down' "$scratch_dir/out")" \
        "health: 198.18.1.12 down (no answer for 1500 ms: stand-in: no answer from 198.18.1.12)"
    if [ "$down_ms" -lt 1500 ] || [ "$down_ms" -ge 2500 ]; then
        check "silent past 1.5 s: down 1.5 to 2.5 s after its last answer (not $down_ms ms)" no yes
    fi
    check "silent past 1.5 s: out of the map" "$(map_targets)" "$(targets 60 "${servers[*]}" "198.18.1.11 198.18.1.13")"
    : >"$scratch_dir/silent"
}

# A slow server does not hold up the others: while every probe of
# 198.18.1.12 takes 1.5 s, the others are still probed every 0.2 s, and
# 198.18.1.12 itself too (its probes overlap).
slow_case() {
    load_ruleset
    echo "198.18.1.12 1.5" >"$scratch_dir/slow"
    : >"$scratch_dir/starts"
    run_loop 5 -i 200
    rm -f "$scratch_dir/slow"
    spread_ms() { awk -v s="$1" '$2 == s { t[n++] = $1 } END { print int((t[n - 1] - t[0]) / 1000) }' "$scratch_dir/starts"; }
    starts_of() { grep -c " $1\$" "$scratch_dir/starts" || true; }
    local s spread
    for s in "${servers[@]}"; do
        check "a slow server among them: $s probed 5 times" "$(starts_of "$s")" 5
        spread=$(spread_ms "$s")
        if [ "$spread" -lt 700 ] || [ "$spread" -ge 1400 ]; then
            check "a slow server among them: 5 probes of $s 0.2 s apart, spread over 0.8 s (not $spread ms)" no yes
        fi
    done
    check "a slow server among them: every server up" "$(map_targets)" "$(targets 60 "${servers[*]}" "${servers[*]}")"
}

stop_cases() {
    load_ruleset
    # The PID file names the loop while it runs and goes when it stops; a
    # TERM through it stops the loop (status 0) with its probes.
    echo "198.18.1.13 30" >"$scratch_dir/silent"
    : >"$scratch_dir/starts"
    "$here/health_loop.sh" -w "$scratch_dir/pid" -p "$scratch_dir/probe" "${servers[@]}" >"$scratch_dir/out" 2>&1 &
    local loop_pid=$! tries=250
    fail_point assignment
    until [ -s "$scratch_dir/pid" ] || [ "$tries" -eq 0 ]; do sleep 0.02; tries=$((tries - 1)); done
    check "the PID file names the loop" "$(cat "$scratch_dir/pid" 2>/dev/null)" "$loop_pid"
    # Stopped once the silent probe of 198.18.1.13 is out (it has noted its
    # start), which then has 30 s to go.
    tries=250
    until grep -q ' 198\.18\.1\.13$' "$scratch_dir/starts" || [ "$tries" -eq 0 ]; do sleep 0.02; tries=$((tries - 1)); done
    local probe_pids
    probe_pids=$(pgrep -P "$loop_pid" -d ' ' || true)
    kill "$(cat "$scratch_dir/pid")"
    status=0
    wait "$loop_pid" || status=$?
    check "stopped through the PID file: status 0" "$status" 0
    check "stopped through the PID file: the file is gone" "$(ls "$scratch_dir/pid" 2>/dev/null)" ""
    local left="" pid
    for pid in $probe_pids; do kill -0 "$pid" 2>/dev/null && left+=" $pid"; done
    check "stopped through the PID file: no probe of it left (it had: ${probe_pids:-none})" "$left" ""
    [ -n "$probe_pids" ] || check "the loop had a silent probe out when stopped" none some

    # A TERM at any moment of the loop (a timed wait, a probe's end, an nft
    # update) stops it with status 0: 25 loops started at once, each stopped
    # once its PID file is written (its traps are set by then), one every
    # 0.06 s: the first as its first round starts, the others later and
    # later into their runs, through their first probes' ends and the map's
    # update, their timed waits and their second round 1 s in, the last
    # 1.5 s in. (A trap that exited from within the timed wait crashed bash
    # about one time in ten.)
    local loop_pids=() n statuses=()
    for ((n = 0; n < 25; n++)); do
        "$here/health_loop.sh" -w "$scratch_dir/pid.$n" -p "$scratch_dir/probe" "${servers[@]}" >/dev/null 2>&1 &
        loop_pids+=("$!")
    done
    for ((n = 0; n < 25; n++)); do
        tries=250
        until [ -s "$scratch_dir/pid.$n" ] || [ "$tries" -eq 0 ]; do sleep 0.02; tries=$((tries - 1)); done
        kill "${loop_pids[n]}"
        sleep 0.06
    done
    for pid in "${loop_pids[@]}"; do
        status=0
        wait "$pid" || status=$?
        statuses+=("$status")
    done
    check "25 loops stopped by TERM at any moment: each status" "$(printf '%s\n' "${statuses[@]}" | sort | uniq -c |
        awk '{ printf "%s%s x%d", sep, $2, $1; sep = ", " }')" "0 x25"
    : >"$scratch_dir/silent"
}

case $mode in
    rules) rules_cases ;;
    silence) silence_case ;;
    slow) slow_case ;;
    stop) stop_cases ;;
esac

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
