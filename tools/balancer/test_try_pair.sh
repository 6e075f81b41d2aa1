#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The hosts of the README's walk-through, by try_pair.sh as a user runs it,
# each step its own process (as from separate shells): "up" builds and
# starts them; a client on the clients' host transfers the file through the
# service address; "fail bal1" kills the master and the address answers from
# bal2; "down" ends everything by the PIDs written down, so nothing started
# must be left running, and the state directory must be gone.
# Usage: test_try_pair.sh PROBE SERVER CLIENT_FOR_198.18.0.10
set -euo pipefail
probe=$(realpath "$1")
server_bin=$(realpath "$2")
client_bin=$(realpath "$3")
here=$(dirname "$(realpath "$0")")

# shellcheck source-path=SCRIPTDIR source=../lib/private_network.sh
. "$here/../lib/private_network.sh"
enter_private_network "$@"
# shellcheck source-path=SCRIPTDIR source=../lib/scratch.sh
. "$here/../lib/scratch.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/checks.sh
. "$here/../lib/checks.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/processes.sh
. "$here/../lib/processes.sh"
start_scratch
state=$scratch/state
# Should a check stop the test half-way, the hosts still go down.
# shellcheck disable=SC2317 # runs through the trap
extra_cleanup() {
    [ ! -e "$state/hosts" ] || bash "$here/try_pair.sh" down "$state" >/dev/null 2>&1 || true
}
require_tools nft nsenter ethtool keepalived

# A build directory laid out as try_pair.sh expects one.
build=$scratch/build
mkdir -p "$build/tools/probe"
ln -s "$server_bin" "$build/server"
ln -s "$probe" "$build/tools/probe/ugbits-probe"
ln -s "$client_bin" "$build/client"

try() { bash "$here/try_pair.sh" "$@"; }
try up "$state" "$build" >"$scratch/up.out" 2>&1 ||
    { echo "FAIL: try_pair.sh up failed: $(cat "$scratch/up.out")" >&2; exit 1; }
fail_point by_hand
grep -q 'the service address 198.18.0.10 on bal[12]' "$scratch/up.out" ||
    fail "up did not say which balancer holds the address: $(cat "$scratch/up.out")"

# Every process up started, as written down: the hosts' holders, the
# servers, each balancer's keepalived (both processes) and health loop.
started=$(awk '{ print $2 }' "$state/hosts"; cat "$state/servers" "$state"/bal[12]/*.pid)
[ "$(wc -w <<<"$started")" -eq $((8 + 3 + 2 * 3)) ] ||
    fail "up wrote down $(wc -w <<<"$started") processes, not 17: $(echo "$started" | paste -sd ' ')"
for pid in $started; do
    running "$pid" || fail "process $pid, written down by up, is not running"
done

# answers: the service address answers the watcher's probe within 2 s.
answers() { try in "$state" watcher "$probe" -t 2000 198.18.0.10 2>"$scratch/probe.err"; }
answers || fail "the service address does not answer: $(cat "$scratch/probe.err")"
mkdir "$scratch/client"
if ! (cd "$scratch/client" && timeout 30 bash "$here/try_pair.sh" in "$state" clients "$client_bin") \
    >"$scratch/client.out" 2>&1; then
    fail "the client on the clients' host failed: $(tail -n 3 "$scratch/client.out")"
elif ! cmp -s "$state/ugbits.txt" "$scratch/client/received_ugbits.txt"; then
    fail "the client's received_ugbits.txt is not the served file"
else
    echo "ok: up, and a client got the served file through 198.18.0.10"
fi

holder=$(try in "$state" bal1 ip -4 -o addr show dev eth0 | grep -q ' 198.18.0.10/' && echo bal1 || echo bal2)
other=bal1
[ "$holder" = bal2 ] || other=bal2
try fail "$state" "$holder" >/dev/null
moved=""
for _ in $(seq 1 30); do
    if try in "$state" "$other" ip -4 -o addr show dev eth0 | grep -q ' 198.18.0.10/'; then moved=1; break; fi
    sleep 0.1
done
if [ -z "$moved" ]; then
    fail "after fail $holder, $other did not take 198.18.0.10 within 3 s"
elif ! answers; then
    fail "after fail $holder, the service address does not answer: $(cat "$scratch/probe.err")"
else
    echo "ok: fail $holder, and $other holds 198.18.0.10, which answers"
fi

try down "$state" >"$scratch/down.out" 2>&1 || fail "try_pair.sh down failed: $(cat "$scratch/down.out")"
[ ! -e "$state" ] || fail "down left $state behind"
left=()
for pid in $started; do ! running "$pid" || left+=("$pid $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")"); done
if [ ${#left[@]} -ne 0 ]; then
    fail "down left running: $(printf '%s; ' "${left[@]}")"
else
    echo "ok: down ended all $(wc -w <<<"$started") processes up started and removed the state"
fi
end_checks "walk-through check(s)"
