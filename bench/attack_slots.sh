#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The paced server's slots under forged requests: for each server given
# (paced builds, such as one configured with -DSEND_RATE_KBIT=1000 at this
# commit and at an older one), side by side, each in a network namespace of
# its own, a real 1 s client alone, after 256 forged "INI"s from one
# address, 2 s into 20000 forged "INI"s from 4096 addresses of one /16
# over 20 s, and after two forged datagrams from another port of the
# client's own address (an "INI", then half a second later a receipt table
# claiming that chunks 1 to 64 arrived and nothing after: what an `auto`
# server would learn from). Prints the client's wall time and rounds.
#
#   sudo bash bench/attack_slots.sh CLIENT SERVER...
#   (CLIENT: a client built for 127.0.0.1 with a 1 s quiet period, such as
#   build/default/tests/client_quiet1)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
client=$(realpath "$1")
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# run_case OUT SERVER MODE: MODE alone, one-address, flood-16 or
# forged-table.
run_case() {
    local out=$1 server=$2 mode=$3
    unshare -n bash -s "$server" "$mode" "$client" "$here/forge.py" "$out" <<'INNER'
set -euo pipefail
server=$1 mode=$2 client=$3 forge=$4 out=$5
ip link set dev lo gso_max_segs 1
ip link set lo up
ip addr add 10.9.9.9/32 dev lo
ip addr add 10.7.0.1/16 dev lo
d=$(mktemp -d)
mkdir -p "$d/s" "$d/c"
head -c 1048576 /dev/urandom >"$d/s/ugbits.txt"
(cd "$d/s" && exec "$server" >"$d/out" 2>"$d/err") &
server_pid=$!
for _ in $(seq 100); do grep -q "Bind Completed" "$d/out" 2>/dev/null && break; sleep 0.05; done
forge_pid=""
case $mode in
    one-address) python3 "$forge" 10.9.9.9 1 256 0.5 ;;
    flood-16)
        python3 "$forge" 10.7.0.2 4096 20000 20 &
        forge_pid=$!
        sleep 2
        ;;
    forged-table)
        python3 - <<'PY'
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.sendto(b"INI", ("127.0.0.1", 60019))
time.sleep(0.5)
table = bytearray(1028)
table[0:3] = b"REQ"
for k in range(1, 65):
    table[4 + k] = 1
s.sendto(bytes(table), ("127.0.0.1", 60019))
time.sleep(0.2)
PY
        ;;
esac
start=$(date +%s.%N)
(cd "$d/c" && timeout 120 "$client" >"$d/cout" 2>&1) || true
end=$(date +%s.%N)
[ -z "$forge_pid" ] || kill "$forge_pid" 2>/dev/null || true
kill "$server_pid"
wait 2>/dev/null || true
cmp -s "$d/s/ugbits.txt" "$d/c/received_ugbits.txt" && exact=yes || exact=no
echo "$(echo "$end - $start" | bc) $(grep -c requesting "$d/cout" || true) $exact" >"$out"
rm -rf "$d"
INNER
}

n=0
for server in "$@"; do
    for mode in alone one-address flood-16 forged-table; do
        n=$((n + 1))
        echo "$server $mode" >"$scratch/$n.case"
        run_case "$scratch/$n.result" "$(realpath "$server")" "$mode" &
    done
done
wait
printf '%-50s %-12s %10s %7s %6s\n' server case "client s" rounds exact
for ((k = 1; k <= n; k++)); do
    read -r server mode <"$scratch/$k.case"
    read -r seconds rounds exact <"$scratch/$k.result"
    printf '%-50s %-12s %10.2f %7s %6s\n' "$server" "$mode" "$seconds" "$rounds" "$exact"
done
