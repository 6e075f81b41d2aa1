#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ugbits-probe against the real server, a stopped one (it waits the whole
# time-out, then exit 3) and none (refused: exit 1 at once), and against a
# stand-in that answers from the wrong port, the wrong address or with the
# wrong chunk; its usage errors and --help. Each mode runs in a private
# network namespace of its own:
#   server:  the real server, a stopped one, none, no route; the usage
#            errors and --help
#   right, port, address, chunk, late, slow: one case with a stand-in
#            server each (see below)
#   all:     every mode at once, each in a process and a network namespace
#            of its own (most of them wait out a probe's time-out); each
#            one's output printed under its name, failing when any fails.
# Usage: test_probe.sh MODE PROBE_BINARY SERVER_BINARY
set -euo pipefail
mode=${1:-}
here=$(dirname "$(realpath "$0")")
usage() {
    echo "usage: test_probe.sh server|right|port|address|chunk|late|slow|all PROBE SERVER" >&2
    exit 2
}
STAND_INS=(right port address chunk late slow)
[ $# -eq 3 ] || usage
case $mode in
    server | right | port | address | chunk | late | slow) ;;
    all)
        # shellcheck source-path=SCRIPTDIR source=../lib/side_by_side.sh
        . "$here/../lib/side_by_side.sh"
        begin_modes
        for name in server "${STAND_INS[@]}"; do
            start_mode "$name" bash "$0" "$name" "$2" "$3"
        done
        end_modes || exit 1
        exit 0
        ;;
    *) usage ;;
esac
probe=$(realpath "$2")
server_bin=$(realpath "$3")

# shellcheck source-path=SCRIPTDIR source=../lib/private_network.sh
. "$here/../lib/private_network.sh"
enter_private_network "$@"

# shellcheck source-path=SCRIPTDIR source=../lib/scratch.sh
. "$here/../lib/scratch.sh"
start_scratch
if [ "$mode" = server ]; then
    command -v nft >/dev/null 2>&1 || { echo "FAIL: nft is not installed (Debian package nftables)" >&2; exit 1; }
else
    command -v python3 >/dev/null 2>&1 || { echo "FAIL: python3 is not installed" >&2; exit 1; }
fi

# shellcheck source-path=SCRIPTDIR source=../lib/checks.sh
. "$here/../lib/checks.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/start_server.sh
. "$here/../lib/start_server.sh"

# wait_for FILE PATTERN: until FILE holds a line matching PATTERN (10 s at most).
wait_for() {
    local tries=100
    while [ "$tries" -gt 0 ]; do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
        tries=$((tries - 1))
    done
    echo "FAIL: $1 never showed \"$2\":" >&2
    cat "$1" >&2 || true
    exit 1
}

# expect NAME STATUS STDERR_LINE -- PROBE_ARGS...: runs the probe; its exit
# status must be STATUS and its standard error exactly STDERR_LINE (empty:
# nothing); standard output must stay empty. Leaves how long it ran in
# elapsed_ms.
expect() {
    local name=$1 want_status=$2 want_err=$3
    shift 4
    local status=0 started
    started=${EPOCHREALTIME//[!0-9]/}
    "$probe" "$@" >"$scratch/out" 2>"$scratch/err" || status=$?
    elapsed_ms=$(((${EPOCHREALTIME//[!0-9]/} - started) / 1000))
    if [ "$status" -ne "$want_status" ]; then
        fail "$name: exit status $status, expected $want_status; stderr: $(cat "$scratch/err")"
    elif [ "$(cat "$scratch/err")" != "$want_err" ]; then
        fail "$name: standard error differs:"$'\n'"  got:      $(cat "$scratch/err")"$'\n'"  expected: $want_err"
    elif [ -s "$scratch/out" ]; then
        fail "$name: printed on standard output: $(cat "$scratch/out")"
    else
        echo "ok: $name (exit $status)"
    fi
}

# took NAME MIN_MS MAX_MS: the last probe ran at least MIN_MS and less than
# MAX_MS milliseconds. The lower bound is the claim (a probe that gives up
# early calls a busy server silent); the upper one is loose, as the machine
# may be slow, yet far below the time-out where a refusal must end it.
took() {
    if [ "$elapsed_ms" -lt "$2" ] || [ "$elapsed_ms" -ge "$3" ]; then
        fail "$1: the probe ran $elapsed_ms ms, expected at least $2 and less than $3"
    else
        echo "ok: $1 ran $elapsed_ms ms (expected $2 to $3)"
    fi
}

# --- The real server. Every datagram it sends is counted: one probe must
# cost exactly one datagram, chunk 1024.
server_cases() {
    nft -f - <<'RULES'
table ip probe_count {
    chain output {
        type filter hook output priority 0; policy accept;
        udp sport 60019 counter
    }
}
RULES
    sent_by_server() { nft list chain ip probe_count output | sed -n 's/.*counter packets \([0-9]*\) bytes.*/\1/p'; }

    mkdir "$scratch/server"
    head -c 1048576 /dev/urandom >"$scratch/server/ugbits.txt"
    start_server "$scratch/server" "$server_bin" || exit 1
    expect "live server" 0 "" -- 127.0.0.1
    expect "live server, -t 200" 0 "" -- -t 200 127.0.0.1
    expect "live server, -t200" 0 "" -- -t200 127.0.0.1
    if [ "$(sent_by_server)" != 3 ]; then
        fail "three probes made the server send $(sent_by_server) datagrams, expected 3 (chunk 1024 each)"
    fi
    if [ "$(grep -c 'Retransmit Request Received' "$scratch/server/server.out")" -ne 3 ]; then
        fail "the server did not read three retransmit requests:"$'\n'"$(cat "$scratch/server/server.out")"
    fi

    # A served file shorter than 1 MiB: chunk 1024 is then a bare header,
    # and still the answer.
    stop_server
    head -c 5000 /dev/urandom >"$scratch/server/ugbits.txt"
    start_server "$scratch/server" "$server_bin" || exit 1
    expect "live server, empty chunk 1024" 0 "" -- 127.0.0.1

    # A stopped server: its socket takes the request into its queue and
    # nothing answers, as with a server too busy to reach it in time. The
    # probe waits its whole time-out, then says there was no answer (3, not 1).
    kill -STOP "$server_pid"
    expect "stopped server" 3 "ugbits-probe: no answer from 127.0.0.1 port 60019 within 300 ms" -- -t 300 127.0.0.1
    took "stopped server, -t 300" 300 1300
    kill -CONT "$server_pid"

    # --- No server: nothing listens, and the host says so at once (port
    # unreachable), long before the time-out.
    stop_server
    expect "no server" 1 "ugbits-probe: refused: nothing listens on 127.0.0.1:60019" -- -t 3000 127.0.0.1
    took "no server, -t 3000" 0 500
    expect "no route" 1 "ugbits-probe: cannot send the request to 198.18.5.5 port 60019: Network is unreachable" \
        -- 198.18.5.5

    # --- Usage errors: status 2, the reason and the usage line.
    local usage="usage: ugbits-probe [-t TIMEOUT_MS] ADDRESS"
    expect "no arguments" 2 "ugbits-probe: missing ADDRESS"$'\n'"$usage" --
    expect "bad time-out" 2 \
        "ugbits-probe: TIMEOUT_MS must be a whole number from 1 to 3600000, not \"soon\""$'\n'"$usage" -- -t soon 127.0.0.1
    expect "host name" 2 "ugbits-probe: \"localhost\" is not a dotted-decimal IPv4 address"$'\n'"$usage" -- localhost
    expect "unknown option" 2 "ugbits-probe: unknown option \"-v\""$'\n'"$usage" -- -v 127.0.0.1

    # --help: the usage line and the meaning of each exit status on
    # standard output, status 0, nothing on standard error.
    local status=0
    "$probe" --help >"$scratch/out" 2>"$scratch/err" || status=$?
    if [ "$status" -ne 0 ] || [ -s "$scratch/err" ]; then
        fail "--help: exit status $status, standard error: $(cat "$scratch/err")"
    elif [ "$(head -n 1 "$scratch/out")" != "$usage" ]; then
        fail "--help: the first line is not the usage line: $(head -n 1 "$scratch/out")"
    elif ! grep -Eq '^  0 ' "$scratch/out" || ! grep -Eq '^  1 ' "$scratch/out" || ! grep -Eq '^  3 ' "$scratch/out"; then
        fail "--help: does not say what exit statuses 0, 1 and 3 mean:"$'\n'"$(cat "$scratch/out")"
    else
        echo "ok: --help (exit 0, usage and exit statuses on standard output)"
    fi
}

# --- A stand-in server: fake CASE REPLY... then the probe; it must have
# sent exactly the probe request.
fake() {
    local name=$1
    shift
    # A file of its own: an earlier stand-in's "ready" must not count.
    fake_out=$scratch/fake-$name.out
    python3 "$here/fake_server.py" 127.0.0.1 "$@" >"$fake_out" 2>&1 &
    fake_pid=$!
    pids+=("$fake_pid")
    wait_for "$fake_out" '^ready$'
}
fake_done() {
    wait "$fake_pid" || fail "$1: the stand-in server failed: $(cat "$fake_out")"
    grep -qx 'request ok' "$fake_out" || fail "$1: the probe's request was wrong: $(cat "$fake_out")"
}

# stand_in CASE: one case against a stand-in; each binds the fixed port, so
# each has a namespace of its own when they run at once.
stand_in() {
    case $1 in
        right)
            fake right 127.0.0.1:60019:1024:0
            expect "stand-in answers right" 0 "" -- -t 500 127.0.0.1
            fake_done "stand-in answers right"
            ;;
        port)
            fake port 127.0.0.1:60020:1024:0
            expect "answer from the wrong port" 1 \
                "ugbits-probe: no answer from 127.0.0.1 port 60019 within 500 ms; 1 datagram from 127.0.0.1 port 60020 ignored" \
                -- -t 500 127.0.0.1
            fake_done "answer from the wrong port"
            ;;
        address)
            fake address 127.0.0.2:60019:1024:0
            expect "answer from the wrong address" 1 \
                "ugbits-probe: no answer from 127.0.0.1 port 60019 within 500 ms; 1 datagram from 127.0.0.2 port 60019 ignored" \
                -- -t 500 127.0.0.1
            fake_done "answer from the wrong address"
            ;;
        chunk)
            fake chunk 127.0.0.1:60019:1023:0
            expect "chunk 1023 instead of 1024" 1 \
                "ugbits-probe: no answer from 127.0.0.1 port 60019 within 500 ms; 1 datagram from it that was not chunk 1024 ignored" \
                -- -t 500 127.0.0.1
            fake_done "chunk 1023 instead of 1024"
            ;;
        late)
            # Answers that do not count do not end the wait: the right one
            # 300 ms later still makes it.
            fake late 127.0.0.1:60020:1024:0 127.0.0.2:60019:1024:0 127.0.0.1:60019:0001:0 127.0.0.1:60019:1024:300
            expect "wrong answers first, the right one later" 0 "" -- -t 2000 127.0.0.1
            fake_done "wrong answers first, the right one later"
            ;;
        slow)
            # The right answer after the time-out is too late: until then
            # nothing came.
            fake slow 127.0.0.1:60019:1024:600
            expect "the right answer after the time-out" 3 \
                "ugbits-probe: no answer from 127.0.0.1 port 60019 within 200 ms" -- -t 200 127.0.0.1
            took "the right answer after the time-out, -t 200" 200 600
            fake_done "the right answer after the time-out"
            ;;
    esac
}

case $mode in
    server) server_cases ;;
    *) stand_in "$mode" ;;
esac
end_checks "probe case(s)"
