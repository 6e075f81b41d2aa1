#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A test that fails half-way leaves nothing running: each balancer test and
# each dissector test is made to fail on purpose at a point where it has
# processes running (UGBITS_TEST_FAIL_AT names the point: fail_point in
# tools/lib/processes.sh), the pair test at two points (its servers up; its
# crowd in its transfers, with both balancers' keepalived and health loops).
# Each run carries a mark of its own in its environment, which every process
# it starts inherits; once it has exited, no process with that mark may be
# running. All runs go at once, each in networks of its own.
# Usage: test_cleanup.sh NAME=PATH...  with probe, server, client_pair
#   (198.18.0.10, 2 s), client_vip1 and client_vip2 (192.0.2.10, 1 s and
#   2 s), client_limit1 and client_limit5 (198.18.0.1, 1 s and 5 s),
#   client_quiet1 (127.0.0.1, 1 s), fault_library, dissector; a run whose
#   programs are not all given is left out (the pair's need keepalived, the
#   dissector's tshark).
set -euo pipefail
here=$(dirname "$(realpath "$0")")
declare -A bin=()
for arg in "$@"; do bin[${arg%%=*}]=${arg#*=}; done
# shellcheck source-path=SCRIPTDIR source=../lib/scratch.sh
. "$here/../lib/scratch.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/checks.sh
. "$here/../lib/checks.sh"
own_process_group "$@"
start_scratch

# NAME POINT SCRIPT ARGUMENTS... (a program named in braces, as {server}).
RUNS=(
    "pair_servers servers test_pair.sh {probe} {server} {client_pair}"
    "pair_crowd crowd test_pair.sh {probe} {server} {client_pair}"
    "pair_by_hand by_hand test_try_pair.sh {probe} {server} {client_pair}"
    "balancer balancer test_balancer.sh both {probe} {server} {client_vip1}"
    "conntrack conntrack test_conntrack.sh both {probe} {server} {client_vip1} {client_vip2}"
    "rate_limit rate_limit test_rate_limit.sh both {probe} {server} {client_limit1} {client_limit5}"
    "assignment assignment test_assignment.sh all"
    "dissector_decoding decoding ../dissector/test_decoding.sh {dissector}"
    "dissector_capture capture_clean ../dissector/test_capture.sh {dissector} {server} {client_quiet1} {fault_library}"
)

mark=ugbits-cleanup-$$-$RANDOM
declare -A run_pid=()
names=()
for run in "${RUNS[@]}"; do
    read -r name point script rest <<<"$run"
    args=() absent=""
    for word in $rest; do
        if [[ $word =~ ^\{(.*)\}$ ]]; then
            key=${BASH_REMATCH[1]}
            [ -n "${bin[$key]:-}" ] || { absent=$key; break; }
            args+=("${bin[$key]}")
        else
            args+=("$word")
        fi
    done
    if [ -n "$absent" ]; then
        echo "not run: $name (no $absent given)"
        continue
    fi
    env UGBITS_TEST_FAIL_AT="$point" UGBITS_CLEANUP_MARK="$mark-$name" \
        bash "$here/$script" "${args[@]}" >"$scratch/$name.log" 2>&1 </dev/null &
    run_pid[$name]=$!
    pids+=("$!")
    names+=("$name")
done
[ ${#names[@]} -gt 0 ] || { echo "FAIL: no run has its programs" >&2; exit 1; }

# marked NAME: the running processes (not zombies) that carry NAME's mark.
marked() {
    local environ pid
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        [ "$pid" != "$$" ] || continue
        if tr '\0' '\n' 2>/dev/null <"$environ" | grep -qxF "UGBITS_CLEANUP_MARK=$mark-$1" && running "$pid"; then
            echo "$pid $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")"
        fi
    done
}

for name in "${names[@]}"; do
    status=0
    reap "${run_pid[$name]}" || status=$?
    if [ "$status" -eq 0 ]; then
        fail "$name passed although it was made to fail:"$'\n'"$(sed 's/^/    /' "$scratch/$name.log")"
        continue
    fi
    if ! grep -q "stopped on purpose at" "$scratch/$name.log"; then
        fail "$name failed before it reached its point (status $status):"$'\n'"$(sed 's/^/    /' "$scratch/$name.log")"
        continue
    fi
    # A process being ended may take a moment to be gone.
    left=""
    for _ in $(seq 1 20); do
        left=$(marked "$name")
        [ -n "$left" ] || break
        sleep 0.1
    done
    if [ -n "$left" ]; then
        fail "$name, stopped on purpose, left $(wc -l <<<"$left") process(es) running:"$'\n'"    ${left//$'\n'/$'\n'    }"
        # Ended here, so that they do not outlive this test too.
        # shellcheck disable=SC2046 # one PID a word
        kill -KILL $(awk '{ print $1 }' <<<"$left") 2>/dev/null || true
    else
        echo "ok: $name, stopped on purpose, left nothing running"
    fi
done
end_checks "clean-up check(s)"
