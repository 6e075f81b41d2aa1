#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Benchmark: the health loop under a crowd. Three servers behind the
# stateless balancer (the hosts of topology.sh, in a private network
# namespace), N clients built for 192.0.2.10 started at one instant, the
# health loop as shipped (or another, to compare) keeping the map. Once
# with every server alive, to see whether a live server ever leaves the
# map; once with server s2 killed KILL_AFTER seconds after the start, to
# see how soon it leaves.
#
#   bash tools/balancer/crowd_health.sh PROBE SERVER CLIENT_FOR_192.0.2.10 [N [LOOP]]
#
# N is 3000 unless given; LOOP is health_loop.sh beside this script unless
# given (for example an older one, to measure it side by side). Prints per
# run: the clients that exited 0 with the served file, the rounds they took,
# the time until the last one was done, every change of the map (sampled
# every 50 ms) with its time from the start, what the loop said, and for the
# run with the kill, when the dead server left the map. Runs as root; every
# client is ended after 120 s at the latest; everything it starts it ends.
set -euo pipefail

# ------------------------------------------------------------- launcher
# Inside the clients' host (the script runs itself there): N clients, each
# in DIR/cI, held at a barrier until all exist, then released at once.
# Writes DIR/release (the instant, in microseconds) and DIR/exits ("I
# STATUS" a line).
if [ "${1:-}" = --launch ]; then
    dir=$2 n=$3 client=$4
    # Held open for reading and writing by the launcher alone: a client's
    # read waits until the launcher closes it, the release.
    mkfifo "$dir/go"
    exec 3<>"$dir/go"
    mkdir "$dir/ready"
    declare -A which=()
    for ((i = 1; i <= n; ++i)); do
        mkdir "$dir/c$i"
        (
            exec 3>&-
            exec 4<"$dir/go"
            : >"$dir/ready/$i"
            read -r -u 4 _ || true
            exec 4<&-
            cd "$dir/c$i" || exit 1
            exec timeout 120 "$client" </dev/null >out 2>&1
        ) &
        which[$!]=$i
    done
    # Every client at the barrier, or a minute gone.
    shopt -s nullglob
    for ((i = 0; i < 6000; ++i)); do
        ready=("$dir"/ready/*)
        [ ${#ready[@]} -ge "$n" ] && break
        read -r -t 0.01 -u 3 _ || true
    done
    echo "${EPOCHREALTIME//[!0-9]/}" >"$dir/release"
    exec 3>&-
    for pid in "${!which[@]}"; do
        status=0
        wait "$pid" || status=$?
        echo "${which[$pid]} $status" >>"$dir/exits"
    done
    exit 0
fi

probe=$(realpath "$1")
# shellcheck disable=SC2034 # read by topology.sh
server_bin=$(realpath "$2") client_bin=$(realpath "$3")
crowd=${4:-3000}
here=$(dirname "$(realpath "$0")")
loop=$(realpath "${5:-$here/health_loop.sh}")
KILL_AFTER=1

# shellcheck source-path=SCRIPTDIR source=../lib/private_network.sh
. "$here/../lib/private_network.sh"
enter_private_network "$@"
# shellcheck source-path=SCRIPTDIR source=hosts.sh
. "$here/hosts.sh"
# shellcheck source-path=SCRIPTDIR source=topology.sh
. "$here/topology.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/scratch.sh
. "$here/../lib/scratch.sh"
start_scratch
extra_cleanup() { end_hosts; }
require_tools nft nsenter ethtool

build_topology
nft -D "VIP=$VIP" -D "SERVERS=$SERVER_SET" -f "$here/balancer.nft"
echo "crowd of $crowd clients, 3 servers, health loop $(basename "$loop") (of $(dirname "$loop"))"

# run NAME KILL: one crowd; KILL 1 kills s2 KILL_AFTER seconds after the
# release.
run() {
    local name=$1 kill=$2 dir=$scratch/$1 i
    mkdir "$dir"
    for i in 1 2 3; do start_server "$i"; done
    rm -f "$scratch/stop"
    PATH=$(dirname "$probe"):$PATH "$loop" -s "$scratch/stop" "${SERVER_IPS[@]}" 2>&1 |
        while IFS= read -r line; do echo "${EPOCHREALTIME//[!0-9]/} $line"; done >"$dir/health.out" &
    local loop_pid=$!
    pids+=("$loop_pid")
    all_in() { [ "$(map_servers | paste -sd ' ')" = "${SERVER_IPS[*]}" ]; }
    wait_until 10 all_in || { echo "FAIL: the loop did not fill the map" >&2; cat "$dir/health.out" >&2; exit 1; }
    # The map, sampled: "MICROSECONDS servers..." at each change.
    (
        last=""
        while [ ! -e "$scratch/stop" ]; do
            now=$(map_servers | paste -sd ' ')
            [ "$now" = "$last" ] || echo "${EPOCHREALTIME//[!0-9]/} $now"
            last=$now
            sleep 0.05
        done
    ) >"$dir/map" &
    local watch_pid=$!
    pids+=("$watch_pid")

    nsenter --net="${HOST_NS[clients]}" -- bash "$0" --launch "$dir" "$crowd" "$client_bin" &
    local launcher=$!
    pids+=("$launcher")
    local killed_at=""
    if [ "$kill" -eq 1 ]; then
        wait_until 60 test -s "$dir/release"
        local release
        release=$(cat "$dir/release")
        while [ "${EPOCHREALTIME//[!0-9]/}" -lt $((release + KILL_AFTER * 1000000)) ]; do sleep 0.01; done
        kill_server 2
        killed_at=${EPOCHREALTIME//[!0-9]/}
    fi
    wait "$launcher" || true
    local done_at=${EPOCHREALTIME//[!0-9]/}
    touch "$scratch/stop"
    wait "$loop_pid" "$watch_pid" 2>/dev/null || true
    for i in 1 2 3; do kill "${SERVER_PID[$i]}" 2>/dev/null || true; wait "${SERVER_PID[$i]}" 2>/dev/null || true; done

    local release ok=0 exact=0 n status
    release=$(cat "$dir/release")
    while read -r n status; do
        [ "$status" -eq 0 ] || continue
        ok=$((ok + 1))
        cmp -s "$scratch/ugbits.txt" "$dir/c$n/received_ugbits.txt" && exact=$((exact + 1))
    done <"$dir/exits"
    echo "== $name: $ok of $crowd clients exited 0, $exact with the served file byte for byte;" \
         "the last done $(((done_at - release) / 1000)) ms after the release"
    echo "   rounds (retransmit requests) per client: $(cat "$dir"/c*/out | grep -c 'requesting retransmission' || true) in all;" \
         "$(for d in "$dir"/c*; do grep -c 'requesting retransmission' "$d/out" || true; done | sort -n | uniq -c |
            awk '{ printf "%s%d x%d", sep, $2, $1; sep = ", " }')"
    echo "   the map (ms from the release: servers in it):"
    awk -v r="$release" '{ t = ($1 - r) / 1000; $1 = ""; printf "     %8.0f:%s\n", t, $0 }' "$dir/map"
    echo "   the health loop said (ms from the release):"
    awk -v r="$release" '{ t = ($1 - r) / 1000; $1 = ""; printf "     %8.0f:%s\n", t, $0 }' "$dir/health.out"
    local left_live
    left_live=$(awk -v k="${killed_at:-0}" -v victim="${SERVER_IPS[1]}" '
        {
            delete now
            for (i = 2; i <= NF; i++) now[$i] = 1
            if (NR > 1)
                for (s in prev)
                    if (!(s in now) && !(s == victim && k > 0 && $1 >= k)) n++
            delete prev
            for (s in now) prev[s] = 1
        }
        END { print n + 0 }' "$dir/map")
    echo "   a live server left the map $left_live time(s)"
    if [ -n "$killed_at" ]; then
        local out
        out=$(awk -v k="$killed_at" -v victim="${SERVER_IPS[1]}" '$1 >= k && index($0, victim) == 0 { print $1; exit }' "$dir/map")
        if [ -n "$out" ]; then
            echo "   s2 (${SERVER_IPS[1]}) killed $(((killed_at - release) / 1000)) ms after the release;" \
                 "out of the map $(((out - killed_at) / 1000)) ms after its death"
        else
            echo "   s2 (${SERVER_IPS[1]}) killed $(((killed_at - release) / 1000)) ms after the release; never left the map"
        fi
    fi
}

run alive 0
run kill 1
