#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The attack bench: forged initial requests naming third parties, against a
# server with the send budget (the default build) and one without (built
# with the budget off, as every build was before it had one), side by side,
# each in a network namespace of its own, a real client fetching the file
# meanwhile from 127.0.0.1. Prints one line per case: the bytes that reached
# the named addresses (counted by nftables on arrival) and the client's
# wall time.
#
#   sudo bash bench/attack.sh BUILD_DIR      (a build with tests: build/default)
#
# Cases:
#   one-address   100 "INI"s naming 10.9.9.9 over 10 s
#   flood-16      20000 "INI"s from 4096 sources of 10.7.0.0/16 over 20 s
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$scratch"' EXIT

# run_case NAME SERVER FIRST SOURCES REQUESTS SECONDS: in a namespace of its
# own; writes "NAME bytes-to-the-named max-per-/24 client-seconds" to
# $scratch/NAME.
run_case() {
    local name=$1 server=$2 first=$3 sources=$4 requests=$5 seconds=$6
    local dir=$scratch/$name
    mkdir -p "$dir/server" "$dir/client"
    head -c 1048576 /dev/urandom >"$dir/server/ugbits.txt"
    unshare -n bash -s "$name" "$server" "$first" "$sources" "$requests" "$seconds" "$dir" \
        "$build/tests/client_quiet1" "$here/forge.py" <<'INNER'
set -euo pipefail
name=$1 server=$2 first=$3 sources=$4 requests=$5 seconds=$6 dir=$7 client=$8 forge=$9
ip link set dev lo gso_max_segs 1
ip link set lo up
ip addr add 10.9.9.9/32 dev lo
ip addr add 10.7.0.1/16 dev lo
nft -f - <<'RULES'
table ip attack {
    set per24 { type ipv4_addr; flags dynamic; counter; size 65536; }
    counter to_named {}
    chain input {
        type filter hook input priority filter; policy accept;
        udp sport 60019 ip daddr { 10.9.9.9, 10.7.0.0/16 } counter name to_named add @per24 { ip daddr & 255.255.255.0 }
    }
}
RULES
(cd "$dir/server" && exec "$server" >"$dir/server.out" 2>"$dir/server.err") &
server_pid=$!
for _ in $(seq 100); do grep -q "Bind Completed" "$dir/server.out" 2>/dev/null && break; sleep 0.05; done
start=$(date +%s.%N)
(
    cd "$dir/client"
    timeout 120 "$client" >"$dir/client.out" 2>&1 || true
    date +%s.%N >"$dir/client.end"
) &
client_job=$!
python3 "$forge" "$first" "$sources" "$requests" "$seconds"
wait "$client_job" || true
sleep 1  # the last answers in flight (paced: up to a second)
bytes=$(nft list counter ip attack to_named | awk '/bytes/ { print $NF }')
max24=$(nft list set ip attack per24 | grep -o 'bytes [0-9]*' | awk '{ if ($2 > m) m = $2 } END { print m + 0 }')
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
cmp -s "$dir/server/ugbits.txt" "$dir/client/received_ugbits.txt" && exact=yes || exact=no
client_s=$(echo "$(cat "$dir/client.end") - $start" | bc)
echo "$name $bytes $max24 $client_s $exact" >"$dir/result"
INNER
}

pids=()
while read -r name server first sources requests seconds; do
    run_case "$name" "$build/$server" "$first" "$sources" "$requests" "$seconds" &
    pids+=("$!")
done <<CASES
one-address-before tools/balancer/server_unbudgeted 10.9.9.9 1 100 10
one-address-after server 10.9.9.9 1 100 10
one-address-paced tests/capture/server_paced 10.9.9.9 1 100 10
flood-16-before tools/balancer/server_unbudgeted 10.7.0.2 4096 20000 20
flood-16-after server 10.7.0.2 4096 20000 20
flood-16-paced tests/capture/server_paced 10.7.0.2 4096 20000 20
CASES
for pid in "${pids[@]}"; do wait "$pid"; done

printf '%-20s %14s %14s %12s %6s\n' case "MiB to named" "max MiB /24" "client s" exact
for f in "$scratch"/*/result; do
    read -r name bytes max24 client_s exact <"$f"
    awk -v n="$name" -v b="$bytes" -v m="$max24" -v c="$client_s" -v e="$exact" \
        'BEGIN { printf "%-20s %14.1f %14.1f %12.2f %6s\n", n, b / 1048576, m / 1048576, c, e }'
done
