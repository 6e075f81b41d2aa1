#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Neither program takes an argument. Given any (an option, a word, an empty
# word, several), each prints exactly its one usage line on standard error,
# nothing on standard output, and exits 2, before it opens a socket: every
# case also runs with socket() made to fail by the preloaded fault module,
# where a program that opened one first would report that failure and exit
# 1 instead. Without an argument, under the same fault, each goes on to its
# start-up and fails there (status 1, its socket line), which shows both
# that the check lets it through and that the fault module is in force.
# Usage: arguments_test.sh SOURCE_DIR SERVER CLIENT FAULT_MODULE
set -u
source_dir=$1
server=$(realpath "$2")
client=$(realpath "$3")
fault_module=$(realpath "$4")
# shellcheck source=tools/lib/private_network.sh
. "$source_dir/tools/lib/private_network.sh"
enter_private_network "$@"
# shellcheck source=tools/lib/scratch.sh
. "$source_dir/tools/lib/scratch.sh"
# shellcheck source=tools/lib/checks.sh
. "$source_dir/tools/lib/checks.sh"
start_scratch
cd "$scratch" || exit 1
: >ugbits.txt

server_usage="usage: ugbits-server (no arguments): serves ugbits.txt of the working directory on UDP port 60019; its settings are fixed when it is built (man ugbits-server)"
client_usage="usage: ugbits-client (no arguments): fetches the 1 MiB file from the server it was built for into received_ugbits.txt; its settings are fixed when it is built (man ugbits-client)"

# run NAME PRELOAD BINARY ARGUMENT...: runs the program, at most 5 s, with
# socket() failing when PRELOAD is "socket"; leaves status, out, err and
# err_lines.
run() {
    local name=$1 preload=$2
    shift 2
    if [ "$preload" = socket ]; then
        # A sanitizer build's runtime must be told to accept a library
        # preloaded before it.
        LD_PRELOAD=$fault_module FAIL_FIRST_CALL=socket ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" \
            timeout 5 "$@" >"$name.out" 2>"$name.err" </dev/null
    else
        timeout 5 "$@" >"$name.out" 2>"$name.err" </dev/null
    fi
    status=$?
    out=$(cat "$name.out")
    err=$(cat "$name.err")
    err_lines=$(wc -l <"$name.err")
}

# expect WHAT STATUS ERR: the last run's status, an empty standard output
# and exactly ERR (one line) on standard error.
expect() {
    [ "$status" -eq "$2" ] || fail "$1: exit status $status, not $2"
    [ -z "$out" ] || fail "$1: printed on standard output: $out"
    if [ "$err" != "$3" ] || [ "$err_lines" -ne 1 ]; then
        fail "$1: standard error is not the one line \"$3\": $err"
    fi
}

# Each case: the arguments, separated by "|" (an empty field is an empty
# argument).
cases=("--help" "-h" "x" "" "--help|x" "-")
for program in server client; do
    binary=$server usage=$server_usage
    [ "$program" = client ] && binary=$client usage=$client_usage
    for i in "${!cases[@]}"; do
        IFS='|' read -r -a arguments <<<"${cases[$i]}|"
        for preload in none socket; do
            name="$program.$i.$preload"
            run "$name" "$preload" "$binary" "${arguments[@]}"
            expect "$program ${cases[$i]:-(an empty argument)} ($preload)" 2 "$usage"
        done
    done
    # No argument: the usual start-up, which fails at its socket.
    run "$program.none" socket "$binary"
    expect "$program.none" 1 "$program: cannot create UDP socket: Permission denied"
done
# The client given an argument writes no file.
[ ! -e received_ugbits.txt ] || fail "a client given an argument created received_ugbits.txt"

end_checks "argument checks"
echo "both programs refuse ${#cases[@]} kinds of argument with their usage line and status 2, before any socket"
