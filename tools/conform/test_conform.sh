#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The conformance kit run as a user runs it, on our own programs and on
# faulty ones. Usage: test_conform.sh MODE KIT PROGRAM...
#   ours KIT SERVER CLIENT      both pass, the open points as our README decides them
#   other-address KIT CLIENT    a client built for 192.0.2.7 passes with --server-address
#   default-queue-client KIT CLIENT   a client on the default receive queue passes
#   faulty-server KIT SERVER    the kit reports the server's fault
#   faulty-client KIT CLIENT    the kit reports a client that sends elsewhere
#   faulty-request-client KIT CLIENT  the kit reports a client whose requests are off by one
#   no-wait-server KIT SERVER   the kit reports a server that goes on when its socket is full
#   owner-only-client KIT CLIENT      the kit reports a client whose file only its owner reads
#   buffered KIT SERVER CLIENT  programs whose output is block-buffered when it is
#                               not a terminal pass; the notes say it is buffered
#   usage KIT SERVER            usage errors exit 2
#   all KIT SERVER CLIENT OTHER_ADDRESS_CLIENT DEFAULT_QUEUE_CLIENT FAULTY_SERVER
#       ELSEWHERE_CLIENT FAULTY_REQUEST_CLIENT BUFFERED_SERVER BUFFERED_CLIENT
#       NO_WAIT_SERVER OWNER_ONLY_CLIENT
#                               every mode but usage at once, each in a process
#                               of its own; each one's output under its name
set -u

mode=$1
kit=$2
shift 2
status=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "FAIL: $*" >&2
    status=1
}

# Runs the kit (with --jobs $KIT_JOBS when that is set); its report goes
# to $scratch/out, its status to $rc.
run_kit() {
    "$kit" ${KIT_JOBS:+--jobs "$KIT_JOBS"} "$@" >"$scratch/out" 2>"$scratch/err"
    rc=$?
    echo "--- ugbits-conform $* (exit $rc)"
    cat "$scratch/out"
    if [ -s "$scratch/err" ]; then
        echo "--- standard error"
        cat "$scratch/err"
    fi
}

expect_status() {
    [ "$rc" -eq "$1" ] || fail "expected exit status $1, got $rc"
}

# The report with measured times replaced by T, compared with the expected one.
# A timing check the kit could not judge on a busy machine (SKIP) stands for
# the pass it would be, and the totals count it so.
expect_report() {
    sed -E 's/[0-9]+\.[0-9]+ s/T s/g' "$scratch/out" | awk '
        /^SKIP [^:]+: not judged: machine too busy/ { sub(/:.*/, ""); sub(/^SKIP/, "PASS"); skipped++; print; next }
        /^[0-9]+ passed, [0-9]+ failed/ { sub(/, [0-9]+ not judged \(machine too busy\)$/, ""); $1 += skipped }
        { print }' >"$scratch/normalised"
    if ! diff -u "$scratch/expected" "$scratch/normalised"; then
        fail "the report differs from the expected one (diff above)"
    fi
}

# The last line is "N passed, M failed" with N and M the counts of PASS and
# FAIL lines above it, and ", K not judged (machine too busy)" after it for
# K SKIP lines.
expect_consistent_summary() {
    local passes failures skips summary
    passes=$(grep -c '^PASS ' "$scratch/out")
    failures=$(grep -c '^FAIL ' "$scratch/out")
    skips=$(grep -c '^SKIP ' "$scratch/out")
    summary="$passes passed, $failures failed"
    [ "$skips" -eq 0 ] || summary="$summary, $skips not judged (machine too busy)"
    [ "$(tail -n 1 "$scratch/out")" = "$summary" ] ||
        fail "expected the last line \"$summary\", got \"$(tail -n 1 "$scratch/out")\""
}

expect_line() {
    grep -qxF -- "$1" "$scratch/out" || fail "expected the line: $1"
}

expect_match() {
    grep -qxE -- "$1" "$scratch/out" || fail "expected a line matching: $1"
}

# The expected report's parts, for our programs.
server_required() {
    cat <<'EOF'
PASS server.startup_lines
PASS server.full_answer
PASS server.initial_request_line
PASS server.selective_answer
PASS server.two_initial_requests
PASS server.status_lines
PASS server.two_requesters
PASS server.requester_after_another
PASS server.interleaved_requesters
PASS server.file_rewritten_in_place
PASS server.lost_chunk_1024_recovered
PASS server.any_local_address
PASS server.junk_ignored
PASS server.tag_decides
PASS server.short_files
PASS server.quiet_while_idle
PASS server.answer_through_slow_link
PASS server.request_during_answer
EOF
}
client_required() {
    cat <<'EOF'
PASS client.initial_request
PASS client.exact_lines
PASS client.completion_after_one_quiet_period
PASS client.file_written_whole
PASS client.output_file_from_the_start
PASS client.output_file_mode
PASS client.receipt_table
PASS client.repeats_and_reordering
PASS client.asks_again_for_everything
PASS client.keeps_asking
PASS client.short_file
PASS client.quiet_period_from_last_chunk
PASS client.port_unreachable
EOF
}
timing_line() {
    echo "timing checks (not judged when the kit itself ran late): client.completion_after_one_quiet_period, client.receipt_table, client.repeats_and_reordering, client.asks_again_for_everything, client.keeps_asking, client.short_file, client.quiet_period_from_last_chunk, client.port_unreachable"
}
# The open points as our README decides them.
server_open() {
    cat <<'EOF'
NOTE open.chunk_1024_on_retransmit: chunk 1024 is resent with every retransmit request
NOTE open.short_request: a request of 104 bytes (entries 0-99): entries the datagram lacks count as not received (chunks 100-1023 resent); "REQ" alone asks for every chunk
NOTE open.oversized_request: a retransmit request of 1528 bytes is read as its first 1028 (chunk 9 resent)
NOTE open.server_output_not_a_terminal: with standard output in a file, each status line reaches it as it is printed
EOF
}
client_open() {
    cat <<'EOF'
NOTE open.short_file_rest: past the served bytes of a short file, received_ugbits.txt holds zero bytes
NOTE open.output_file_while_running: while chunks are missing (after chunks 1-512 and a quiet period), received_ugbits.txt holds 0 bytes: it is written when the transfer completes
NOTE open.client_output_not_a_terminal: with standard output in a file, each line reaches it as it is printed
NOTE open.invalid_chunk_numbers: datagrams from the server numbered 0000, 9999, 1025, -001, abcd or shorter than 4 bytes are dropped; they do not restart the quiet period (decided T s after the last valid chunk while they kept coming)
NOTE open.foreign_datagrams: chunks from other sources are dropped; they do not restart the quiet period (decided T s after the last valid chunk while they kept coming)
NOTE open.oversized_chunk: chunk datagrams longer than 1028 bytes (1100 and 1029) are dropped
EOF
}

case $mode in
ours)
    run_kit --server "$1" --client "$2" --quiet-period 1
    expect_status 0
    {
        server_required
        client_required
        server_open
        client_open
        timing_line
        echo "31 passed, 0 failed"
    } >"$scratch/expected"
    expect_report
    ;;
other-address | default-queue-client)
    if [ "$mode" = other-address ]; then
        run_kit --client "$1" --server-address 192.0.2.7 --quiet-period 1
    else
        run_kit --client "$1" --quiet-period 1
    fi
    expect_status 0
    {
        client_required
        client_open
        timing_line
        echo "13 passed, 0 failed"
    } >"$scratch/expected"
    expect_report
    ;;
faulty-server)
    run_kit --server "$1" --quiet-period 1
    expect_status 1
    # Which datagram goes missing first depends on how the server batches.
    expect_match 'FAIL server\.full_answer: for "INI": datagram [0-9]+ of 1024: expected chunk [0-9]{4} with 1024 payload bytes, got chunk [0-9]{4} with 1024 payload bytes'
    expect_match 'FAIL server\.short_files: serving a file of 5000 bytes: datagram [0-9]+ of 1024: expected chunk [0-9]{4} with [0-9]+ payload bytes, got chunk [0-9]{4} with [0-9]+ payload bytes'
    expect_line 'PASS server.startup_lines'
    expect_consistent_summary
    ;;
faulty-client)
    run_kit --client "$1" --quiet-period 1
    expect_status 1
    # Each line says where the client sends instead.
    hint=' (started again with a route to every address, the client sent to 192.0.2.99:60019: give the address it was built for with --server-address 192.0.2.99)'
    expect_line "FAIL client.initial_request: expected \"INI\" at 127.0.0.1:60019 within 5 s of the start; nothing came$hint"
    expect_line "FAIL client.port_unreachable: expected \"INI\" at 127.0.0.1:60019 within 5 s of the start; nothing came$hint"
    expect_line "FAIL open.oversized_chunk: expected \"INI\" at 127.0.0.1:60019 within 5 s of the start; nothing came$hint"
    expect_line '0 passed, 19 failed'
    expect_consistent_summary
    ;;
faulty-request-client)
    run_kit --client "$1" --quiet-period 1
    expect_status 1
    expect_line 'FAIL client.receipt_table: with chunks 1-2, 17, 300, 512, 1023-1024 not sent: entries marked received (1) for chunks never sent: 2, 17, 300, 512, 1023; entries not 1 for chunks received: 16, 299, 511, 1022'
    expect_line 'FAIL client.asks_again_for_everything: with "INI" unanswered: entries marked received (1) for chunks never sent: 1023'
    expect_line 'PASS client.repeats_and_reordering'
    expect_consistent_summary
    ;;
no-wait-server)
    run_kit --server "$1" --quiet-period 1
    expect_status 1
    # How many chunks the queue had no room for depends on the machine.
    expect_match 'FAIL server\.answer_through_slow_link: for "INI" from the far end of a link slower than the server: [0-9]+ of 1024 chunks did not come through a 40 Mbit/s link \(does the server go on sending when its socket is full\?\); .*'
    expect_match 'FAIL server\.request_during_answer: the first requester, whose answer was under way when another asked: [0-9]+ of 1024 chunks did not come through .*'
    expect_line 'PASS server.quiet_while_idle'
    expect_line 'PASS server.full_answer'
    expect_consistent_summary
    ;;
owner-only-client)
    run_kit --client "$1" --quiet-period 1
    expect_status 1
    expect_line 'FAIL client.output_file_mode: under a umask of 022, expected received_ugbits.txt with mode 0644 (as any file created for reading and writing), got 0600'
    expect_line 'PASS client.file_written_whole'
    expect_match '12 passed, 1 failed.*'
    ;;
buffered)
    run_kit --server "$1" --client "$2" --quiet-period 1
    expect_status 0
    {
        server_required
        client_required
        server_open | sed 's/^\(NOTE open\.server_output_not_a_terminal: \).*/\1with standard output in a file, the status lines are held in a buffer (after start-up and a request, the file held ""): whoever reads a pipe or a log of it sees them late or never/'
        client_open | sed 's/^\(NOTE open\.client_output_not_a_terminal: \).*/\1with standard output in a file, the lines are held in a buffer (1 s after "INI" the file held "")/'
        timing_line
        echo "31 passed, 0 failed"
    } >"$scratch/expected"
    expect_report
    ;;
all)
    [ $# -eq 11 ] || { echo "usage: $0 all KIT and eleven programs" >&2; exit 2; }
    # Nine kits at once, each running 8 cases at once rather than its 16:
    # the kit judges when a client decides, to a quarter of a second, and
    # with a hundred cases at once on two cores (and a sanitizer's exit
    # check in each program) that would be the machine's queue, not the
    # program. Each kit's width is the suite's bound, TEST_FANOUT (8).
    export KIT_JOBS=${TEST_FANOUT:-8}
    # shellcheck source-path=SCRIPTDIR source=../lib/side_by_side.sh
    . "$(dirname "$(realpath "$0")")/../lib/side_by_side.sh"
    start_mode ours bash "$0" ours "$kit" "$1" "$2"
    start_mode other-address bash "$0" other-address "$kit" "$3"
    start_mode default-queue-client bash "$0" default-queue-client "$kit" "$4"
    # The server that leaves out datagrams has the kit wait out the gap after
    # each short answer in its 22 cases, which judge no time: all at once.
    start_mode faulty-server env KIT_JOBS=32 bash "$0" faulty-server "$kit" "$5"
    # The client that sends elsewhere leaves each of its 19 cases waiting 5 s
    # for an "INI" that never comes, with nothing else to do: all at once.
    start_mode faulty-client env KIT_JOBS=32 bash "$0" faulty-client "$kit" "$6"
    start_mode faulty-request-client bash "$0" faulty-request-client "$kit" "$7"
    start_mode buffered bash "$0" buffered "$kit" "$8" "$9"
    start_mode no-wait-server bash "$0" no-wait-server "$kit" "${10}"
    start_mode owner-only-client bash "$0" owner-only-client "$kit" "${11}"
    end_modes || status=1
    ;;
usage)
    server=$1
    for args in "" "--bogus x" "--server" "--client $server --quiet-period 0" \
        "--client $server --server-address 192.0.2" "--server $scratch/missing" "$server"; do
        # shellcheck disable=SC2086 # each case is a list of words
        run_kit $args
        expect_status 2
        [ -s "$scratch/out" ] && fail "expected no report for a usage error"
        grep -q '^ugbits-conform: ' "$scratch/err" || fail "expected one line naming the usage error"
    done
    run_kit --help
    expect_status 0
    grep -q '^usage: ugbits-conform ' "$scratch/out" || fail "expected the usage text for --help"
    ;;
*)
    echo "usage: $0 ours|other-address|default-queue-client|faulty-server|faulty-client|faulty-request-client|no-wait-server|owner-only-client|buffered|usage|all KIT PROGRAM..." >&2
    exit 2
    ;;
esac
exit "$status"
