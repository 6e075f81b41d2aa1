#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shell helper that starts a server and waits for its start-up lines
# (tools/lib/start_server.sh), against the real server in a private network.
# Usage: start_server_helper_test.sh SOURCE_DIR SERVER FAULT_MODULE
set -u
source_dir=$1
server=$2
fault_module=$3
# shellcheck source=tools/lib/private_network.sh
. "$source_dir/tools/lib/private_network.sh"
enter_private_network "$@"
# shellcheck source=tools/lib/scratch.sh
. "$source_dir/tools/lib/scratch.sh"
# shellcheck source=tools/lib/checks.sh
. "$source_dir/tools/lib/checks.sh"
# shellcheck source=tools/lib/start_server.sh
. "$source_dir/tools/lib/start_server.sh"
start_scratch

mkdir "$scratch/a" "$scratch/b" "$scratch/none" "$scratch/nosocket"
head -c 1048576 /dev/urandom >"$scratch/a/ugbits.txt"
cp "$scratch/a/ugbits.txt" "$scratch/b/ugbits.txt"
cp "$scratch/a/ugbits.txt" "$scratch/nosocket/ugbits.txt"

# A server that starts: running, its lines in place, and it is the one on the
# port (a request gets its status line).
if start_server "$scratch/a" "$server"; then
    first_server=$server_pid
    kill -0 "$server_pid" 2>/dev/null || fail "start_server returned, but the server is not running"
    printf INI >/dev/udp/127.0.0.1/60019
    for _ in $(seq 100); do
        grep -q 'Initial Send Request Received' "$scratch/a/server.out" && break
        sleep 0.01
    done
    grep -q 'Initial Send Request Received' "$scratch/a/server.out" ||
        fail "the started server did not take a request: $(cat "$scratch/a/server.out")"
else
    first_server=""
    fail "start_server failed for a server that starts"
fi

# A second server while the first holds the port: it fails, and says why.
if start_server "$scratch/b" "$server" 2>"$scratch/err"; then
    fail "start_server succeeded for a second server on the port"
fi
grep -q 'exited with status 1 .*Address already in use' "$scratch/err" ||
    fail "expected a line naming the exit and the bind failure, got: $(cat "$scratch/err")"
if [ -n "$first_server" ]; then
    server_pid=$first_server
    stop_server
fi

# No data file: it fails at once rather than waiting out its time.
start=$SECONDS
start_server_seconds=30
if start_server "$scratch/none" "$server" 2>"$scratch/err"; then
    fail "start_server succeeded for a server without ugbits.txt"
fi
[ $((SECONDS - start)) -lt 10 ] || fail "start_server waited $((SECONDS - start)) s for a server that had exited"
grep -q 'cannot open "ugbits.txt"' "$scratch/err" || fail "expected the server's reason, got: $(cat "$scratch/err")"

# The environment given reaches the server: the preloaded fault module makes
# its socket() fail.
if start_server "$scratch/nosocket" "$server" LD_PRELOAD="$fault_module" FAIL_FIRST_CALL=socket \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" 2>"$scratch/err"; then
    fail "start_server succeeded for a server whose socket() fails"
fi
grep -q 'cannot create UDP socket: Permission denied' "$scratch/err" ||
    fail "expected the socket failure, got: $(cat "$scratch/err")"

end_checks "start_server checks"
echo "start_server: every check passed"
