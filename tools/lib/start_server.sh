# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by test scripts that run a server: starts it and waits for its
# start-up lines, the way every such script needs it.
#
# start_server DIR SERVER [NAME=VALUE...]: runs SERVER in DIR (which holds
# ugbits.txt) with the given environment added, standard output to
# DIR/server.out and standard error to DIR/server.err, and waits at most
# start_server_seconds (default 10) until it has printed its three start-up
# lines and holds ugbits.txt open (which it opens after printing them,
# exiting right away when it cannot), as /proc/PID/fd shows. Then server_pid is
# its process, also added to pids (tools/lib/scratch.sh ends them). When it
# exits first or does not get that far, one
# line on standard error says so with what it wrote there, the server is
# ended, and the function returns 1.
#
# stop_server: ends the server started last and reaps it.
start_server() {
    local dir=$1 server=$2
    shift 2
    local expected=$'SETUP: Socket Created\nSETUP: Bind Completed \n\n'
    local limit=$((${start_server_seconds:-10} * 100))
    (cd "$dir" && exec env "$@" "$server") >"$dir/server.out" 2>"$dir/server.err" </dev/null &
    server_pid=$!
    pids+=("$server_pid")
    local tries=0 seen data
    data=$(realpath -m "$dir/ugbits.txt")
    while [ "$tries" -lt "$limit" ]; do
        seen=$(head -c "${#expected}" "$dir/server.out"; printf x)
        if [ "${seen%x}" = "$expected" ] && server_holds "$data"; then
            return 0
        fi
        if ! kill -0 "$server_pid" 2>/dev/null; then
            local status=0
            wait "$server_pid" || status=$?
            echo "start_server: $server exited with status $status before its start-up lines; standard error: $(tr '\n' ' ' <"$dir/server.err")" >&2
            return 1
        fi
        sleep 0.01
        tries=$((tries + 1))
    done
    echo "start_server: $server printed no start-up lines within ${start_server_seconds:-10} s; standard output: $(tr '\n' ' ' <"$dir/server.out")" >&2
    stop_server
    return 1
}

# Whether the server started last has the file at path $1 open.
server_holds() {
    local fd
    for fd in /proc/"$server_pid"/fd/*; do
        [ "$(readlink "$fd" 2>/dev/null)" = "$1" ] && return 0
    done
    return 1
}

stop_server() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
}
