#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The hosts of the balancer pair (pair_topology.sh) to try things on by
# hand: two balancers with keepalived and the health loop, three servers, a
# clients' host and a watcher, each a network namespace of its own, built
# inside a namespace of their own (the switches), so nothing outside
# changes. Everything it starts is written down in STATE_DIR, so any shell
# can use the hosts and take them down again.
#
#   try_pair.sh up STATE_DIR BUILD_DIR   build and start everything; BUILD_DIR
#                                        holds server, tools/probe/ugbits-probe
#                                        and a client built for 198.18.0.10
#   try_pair.sh in STATE_DIR HOST CMD... run CMD on HOST (clients, watcher,
#                                        bal1, bal2, s1, s2, s3, switch)
#   try_pair.sh fail STATE_DIR bal1      that balancer dies: off both switches,
#                                        its keepalived and health loop killed
#   try_pair.sh down STATE_DIR           end everything, remove STATE_DIR
#
# Runs as root; needs nft, ethtool, keepalived, nsenter. STATE_DIR must not
# exist before "up".
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# running PID, for "down": what "up" started belongs to init once "up" has
# exited.
# shellcheck source-path=SCRIPTDIR source=../lib/processes.sh
. "$here/../lib/processes.sh"

usage() {
    echo "usage: try_pair.sh up STATE_DIR BUILD_DIR | in STATE_DIR HOST CMD... | fail STATE_DIR bal1|bal2 |" \
         "down STATE_DIR" >&2
    exit 2
}

# host_ns STATE_DIR HOST: the namespace file of HOST, from the state.
host_ns() {
    local pid
    pid=$(awk -v h="$2" '$1 == h { print $2 }' "$1/hosts" 2>/dev/null)
    if [ -z "$pid" ] || [ ! -e "/proc/$pid/ns/net" ]; then
        echo "try_pair.sh: no host $2 in $1" >&2
        exit 1
    fi
    echo "/proc/$pid/ns/net"
}

# end PROGRAM SIGNAL PID...: sends SIGNAL to each PID whose program is
# PROGRAM, so that a PID written down long ago and since reused by another
# program is left alone; each one signalled is added to ENDED.
ENDED=()
end() {
    local program=$1 signal=$2 pid
    shift 2
    for pid in "$@"; do
        if [ -n "$pid" ] && [ "$(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)")" = "$program" ] &&
            kill "-$signal" "$pid" 2>/dev/null; then
            ENDED+=("$pid")
        fi
    done
    return 0
}

# await_ended: waits up to 5 s for every process in ENDED to end (a
# keepalived takes its addresses down before it exits), then kills the
# ones left.
await_ended() {
    [ ${#ENDED[@]} -eq 0 ] || await_or_kill 100 "${ENDED[@]}"
    ENDED=()
}

# The build, inside the switches' namespace (try_pair.sh runs itself there).
build_inside() {
    scratch=$1
    local build=$2 i b
    server_bin=$build/server
    probe=$build/tools/probe/ugbits-probe
    # shellcheck source-path=SCRIPTDIR source=hosts.sh
    . "$here/hosts.sh"
    # shellcheck source-path=SCRIPTDIR source=topology.sh
    . "$here/topology.sh"
    # shellcheck source-path=SCRIPTDIR source=pair_topology.sh
    . "$here/pair_topology.sh"
    pids=()
    build_pair_topology
    for i in 1 2 3; do start_server "$i"; done
    for b in 1 2; do start_pair_balancer "$b"; done
    for name in "${!HOST_PID[@]}"; do echo "$name ${HOST_PID[$name]}"; done >>"$scratch/hosts"
    printf '%s\n' "${SERVER_PID[@]}" >"$scratch/servers"
    local tries=100
    until holds_address 1 || holds_address 2; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || { echo "try_pair.sh: no balancer took $VIP" >&2; exit 1; }
        sleep 0.1
    done
}

[ $# -ge 2 ] || usage
command=$1 state=$2
case $command in
    up)
        [ $# -eq 3 ] || usage
        [ ! -e "$state" ] || { echo "try_pair.sh: $state exists already" >&2; exit 1; }
        build=$(realpath "$3")
        for f in server tools/probe/ugbits-probe; do
            [ -x "$build/$f" ] || { echo "try_pair.sh: no $build/$f" >&2; exit 1; }
        done
        mkdir -p "$state"
        state=$(realpath "$state")
        unshare -n sleep infinity </dev/null >/dev/null 2>&1 &
        echo "switch $!" >"$state/hosts"
        tries=200
        until [ "$(readlink "/proc/$!/ns/net")" != "$(readlink /proc/self/ns/net)" ]; do
            tries=$((tries - 1))
            [ "$tries" -gt 0 ] || { echo "try_pair.sh: cannot create the switches' network namespace" >&2; exit 1; }
            sleep 0.01
        done
        nsenter --net="/proc/$!/ns/net" -- bash "$0" --inside "$state" "$build"
        echo "up: the service address 198.18.0.10 on $(for b in 1 2; do
            nsenter --net="$(host_ns "$state" "bal$b")" -- ip -4 -o addr show dev eth0 |
                grep -q ' 198.18.0.10/' && echo "bal$b"; done); logs in $state"
        ;;
    --inside)
        build_inside "$state" "$3"
        ;;
    in)
        [ $# -ge 4 ] || usage
        ns=$(host_ns "$state" "$3")
        shift 3
        exec nsenter --net="$ns" -- "$@"
        ;;
    fail)
        if [ $# -ne 3 ] || [[ ! $3 =~ ^bal[12]$ ]]; then usage; fi
        b=${3#bal}
        ip_link() { nsenter --net="$(host_ns "$state" switch)" -- ip link "$@"; }
        ip_link set "vb${b}c" down
        ip_link set "vb${b}s" down
        # shellcheck disable=SC2046 # one PID a word
        end keepalived KILL $(cat "$state/bal$b/keepalived.pid" "$state/bal$b/vrrp.pid" 2>/dev/null)
        # shellcheck disable=SC2046
        end bash KILL $(cat "$state/bal$b/health.pid" 2>/dev/null)
        rm -f "$state/bal$b/keepalived.pid" "$state/bal$b/vrrp.pid" "$state/bal$b/health.pid"
        echo "bal$b is dead"
        ;;
    down)
        [ $# -eq 2 ] || usage
        [ -e "$state/hosts" ] || { echo "try_pair.sh: no hosts in $state" >&2; exit 1; }
        touch "$state/stop"
        for b in 1 2; do
            # shellcheck disable=SC2046 # one PID a word
            end keepalived TERM $(cat "$state/bal$b/keepalived.pid" 2>/dev/null)
            # shellcheck disable=SC2046
            end bash TERM $(cat "$state/bal$b/health.pid" 2>/dev/null)
        done
        # shellcheck disable=SC2046
        end server TERM $(cat "$state/servers")
        await_ended
        # The hosts' holders last: with them go the namespaces.
        # shellcheck disable=SC2046
        end sleep TERM $(awk '{ print $2 }' "$state/hosts")
        await_ended
        rm -rf "$state"
        echo "down"
        ;;
    *) usage ;;
esac
