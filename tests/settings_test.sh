#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The build-time settings: values that are not valid stop the configure step
# with an error naming the setting; valid ones configure.
# Usage: settings_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# The cases are shared out among up to two workers, one configure at a time
# each: case k goes to worker k modulo the number of workers, so each gets
# some of the slower accepted cases at the end. Each worker runs this whole
# list, skipping the cases of the others.
# shellcheck source-path=SCRIPTDIR source=../tools/lib/fanout.sh
. "$source_dir/tools/lib/fanout.sh"
workers=$(fanout_width 2)
worker=0
case_number=0
mine() {
    case_number=$((case_number + 1))
    [ $((case_number % workers)) -eq "$worker" ]
}

# configure -DNAME=VALUE...: configures the worker's build tree again and
# again, so that the compiler is looked at once per worker. Each time every
# setting starts from its default, whatever an earlier case left in the
# cache; the arguments follow and win.
configure() {
    cmake -S "$source_dir" -B "$scratch/build$worker" -DBUILD_TESTING=OFF \
        -DSERVER_ADDRESS=127.0.0.1 -DQUIET_PERIOD_SECONDS=5 \
        -DSEND_RATE_KBIT=0 -DAUTO_START_RATE_KBIT=1000000 \
        -DSERVER_RECEIVE_QUEUE_BYTES=0 -DCLIENT_DECISION=quiet \
        -DCLIENT_ANSWER_END_GRACE_MS=10 -DSERVER_SHARE_PORT=OFF -DSERVER_DROP_STALE_REQUESTS=OFF \
        -DSEND_BUDGET_ADDRESS_KIB_PER_S=1056 -DSEND_BUDGET_ADDRESS_BURST_KIB=8448 \
        -DSEND_BUDGET_PREFIX_KIB_PER_S=4224 -DSEND_BUDGET_PREFIX_BURST_KIB=33792 "$@" >"$scratch/log$worker" 2>&1
}

# expect_rejected NAME VALUE [REASON [-DOTHER=VALUE...]]: configuring with
# NAME=VALUE (and the other settings given) fails with a message that names
# the setting, quotes the value and, where given, says REASON (cmake wraps
# long messages, so the words may span lines).
expect_rejected() {
    mine || return 0
    local name=$1 value=$2 reason=${3:-}
    shift $(($# < 3 ? $# : 3))
    if configure "$@" "-D$name=$value"; then
        echo "FAIL: $name=\"$value\" was accepted"
        failures=$((failures + 1))
        return
    fi
    local message
    message=$(tr -s ' \n' '  ' <"$scratch/log$worker")
    if [[ $message != *"$name must be"*"\"$value\""* || $message != *"$reason"* ]]; then
        echo "FAIL: $name=\"$value\" was rejected without naming the setting, the value${reason:+ and \"$reason\"}:"
        cat "$scratch/log$worker"
        failures=$((failures + 1))
    fi
}

expect_accepted() {
    mine || return 0
    if ! configure "$@"; then
        echo "FAIL: $* was rejected:"
        cat "$scratch/log$worker"
        failures=$((failures + 1))
    fi
}

# run_cases: every case (those of this worker).
run_cases() {
    for value in 256.1.1.1 1.2.3 1.2.3.4.5 localhost 1.2.3.4x 01.2.3.4 "" ::1 1.2.3.-4; do
        expect_rejected SERVER_ADDRESS "$value"
    done
    for value in 0 -1 abc 1.5 "" 3601 05; do
        expect_rejected QUIET_PERIOD_SECONDS "$value"
    done
    # Well-formed addresses that no transfer can use: no single host answers
    # from them, or the client may not send to them.
    while IFS='|' read -r value reason; do
        expect_rejected SERVER_ADDRESS "$value" "$reason"
    done <<'END'
0.0.0.0|the unspecified address
255.255.255.255|the broadcast address
224.0.0.0|a multicast address
239.255.255.255|a multicast address
END
    for value in -1 abc 1.5 "" 1 99 100000001 99999999999999999999 0100 00 AUTO Auto " auto" auto1 autoauto; do
        expect_rejected SEND_RATE_KBIT "$value"
    done
    # The start rate is checked whatever SEND_RATE_KBIT is, so that a build
    # switched to auto later cannot meet a bad one; 0 means nothing there.
    for rate in 0 auto; do
        for value in 0 -1 abc 1.5 "" 1 99 100000001 99999999999999999999 0100 auto; do
            expect_rejected AUTO_START_RATE_KBIT "$value" "" "-DSEND_RATE_KBIT=$rate"
        done
    done
    for value in -1 abc 1.5 "" 1 4095 1073741824 99999999999999999999 04096 00; do
        expect_rejected SERVER_RECEIVE_QUEUE_BYTES "$value"
    done
    for value in "" Quiet answer_end answer-end1 " quiet" auto 1; do
        expect_rejected CLIENT_DECISION "$value"
    done
    # The grace is checked whatever the rule, as the start rate is.
    for decision in quiet answer-end; do
        for value in 0 -1 abc 1.5 "" 201 010 99999999999999999999; do
            expect_rejected CLIENT_ANSWER_END_GRACE_MS "$value" "" "-DCLIENT_DECISION=$decision"
        done
    done
    expect_accepted -DCLIENT_DECISION=answer-end -DCLIENT_ANSWER_END_GRACE_MS=1 -DQUIET_PERIOD_SECONDS=1
    expect_accepted -DCLIENT_DECISION=answer-end -DCLIENT_ANSWER_END_GRACE_MS=200
    # Exactly ON or OFF: CMake's other true and false words are refused, so
    # that the setting reads the same everywhere it is written.
    for value in on off 1 0 yes TRUE "" " ON" ONN; do
        expect_rejected SERVER_SHARE_PORT "$value"
    done
    expect_accepted -DSERVER_SHARE_PORT=ON
    for value in on off 1 0 yes TRUE "" " ON" ONN; do
        expect_rejected SERVER_DROP_STALE_REQUESTS "$value"
    done
    # It changes the unpaced server's loop only.
    for rate in 100 auto; do
        expect_rejected SERVER_DROP_STALE_REQUESTS ON "for a paced server" "-DSEND_RATE_KBIT=$rate"
    done
    expect_accepted -DSERVER_DROP_STALE_REQUESTS=ON
    expect_accepted -DSERVER_DROP_STALE_REQUESTS=ON -DSERVER_SHARE_PORT=ON -DSERVER_RECEIVE_QUEUE_BYTES=4194304
    expect_accepted -DSERVER_DROP_STALE_REQUESTS=OFF -DSEND_RATE_KBIT=auto
    expect_accepted -DSEND_RATE_KBIT=auto -DSERVER_SHARE_PORT=ON
    # The send budget: a rate of 0 turns a level off, and a bucket must hold
    # one whole answer on the wire (1056 KiB), whether its level is on or off.
    for level in ADDRESS PREFIX; do
        for value in -1 abc 1.5 "" 01 1048577 99999999999999999999; do
            expect_rejected "SEND_BUDGET_${level}_KIB_PER_S" "$value"
        done
        for value in 0 -1 abc "" 1 1055 01056 1048577 99999999999999999999; do
            expect_rejected "SEND_BUDGET_${level}_BURST_KIB" "$value" "one whole answer"
        done
        expect_accepted "-DSEND_BUDGET_${level}_KIB_PER_S=0"
        expect_accepted "-DSEND_BUDGET_${level}_KIB_PER_S=1" "-DSEND_BUDGET_${level}_BURST_KIB=1056"
        expect_accepted "-DSEND_BUDGET_${level}_KIB_PER_S=1048576" "-DSEND_BUDGET_${level}_BURST_KIB=1048576"
    done
    expect_accepted -DSEND_RATE_KBIT=100 -DSERVER_RECEIVE_QUEUE_BYTES=4096
    expect_accepted -DSEND_RATE_KBIT=100000000 -DSERVER_RECEIVE_QUEUE_BYTES=1073741823
    expect_accepted -DSEND_RATE_KBIT=0 -DSERVER_RECEIVE_QUEUE_BYTES=0
    expect_accepted -DSEND_RATE_KBIT=auto
    expect_accepted -DSEND_RATE_KBIT=auto -DAUTO_START_RATE_KBIT=100
    expect_accepted -DSEND_RATE_KBIT=auto -DAUTO_START_RATE_KBIT=100000000
    expect_accepted -DSEND_RATE_KBIT=18000 -DAUTO_START_RATE_KBIT=20000
    expect_accepted -DSERVER_ADDRESS=198.18.0.1 -DQUIET_PERIOD_SECONDS=1
    expect_accepted -DSERVER_ADDRESS=223.255.255.255 -DQUIET_PERIOD_SECONDS=3600
    # Reserved 240.0.0.0/4 and the rest of 0.0.0.0/8 are unicast to Linux.
    expect_accepted -DSERVER_ADDRESS=240.0.0.1
    expect_accepted -DSERVER_ADDRESS=255.255.255.254
    expect_accepted -DSERVER_ADDRESS=0.1.2.3
}

# Each worker writes what it found to its own file, and the number of checks
# it ran and of those that failed to another, as its last act: a worker that
# stops before the end leaves no count.
worker_pids=()
for ((worker = 0; worker < workers; worker++)); do
    (
        run_cases >"$scratch/out$worker"
        echo "$case_number $failures" >"$scratch/count$worker"
    ) &
    worker_pids+=("$!")
done
total=0
for ((worker = 0; worker < workers; worker++)); do
    status=0
    wait "${worker_pids[worker]}" || status=$?
    cat "$scratch/out$worker"
    if [ "$status" -ne 0 ] || [ ! -s "$scratch/count$worker" ]; then
        echo "FAIL: worker $worker stopped (status $status) before it had run all its cases"
        failures=$((failures + 1))
        continue
    fi
    read -r total worker_failures <"$scratch/count$worker"
    failures=$((failures + worker_failures))
done

if [ "$failures" -ne 0 ]; then
    echo "$failures setting checks failed"
    exit 1
fi
echo "all $total setting checks passed"
