#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The paced server's achieved rate per answer at 18, 100 and 1000 Mbit/s,
# each answer after an idle second (bench/pacer_rate.py measures it from the
# kernel's receive time stamps). Builds a server for each rate in
# build/bench-pacer-RATE, runs each in a network namespace of its own on
# loopback, and prints a table.
#
#   bash bench/pacer_rate.sh [ANSWERS]     ANSWERS per rate (default 5)
#   PACER_RATES="18000 100000" ...         other settings, in kbit/s
#
# Needs root (a namespace, and the receiver's 8 MiB queue); ends only the
# servers it started.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
answers=${1:-5}
rates=${PACER_RATES:-18000 100000 1000000}

if [ "$(id -u)" -ne 0 ]; then
    echo "bench/pacer_rate.sh needs root" >&2
    exit 2
fi

# One rate: the server in a fresh namespace with a 1 MiB file, the receiver
# beside it.
measure() {
    local server=$1 rate=$2 dir
    dir=$(mktemp -d)
    head -c 1048576 /dev/urandom >"$dir/ugbits.txt"
    # The inner script expands its own arguments, inside the namespace.
    # shellcheck disable=SC2016
    unshare -n bash -c '
        set -euo pipefail
        ip link set lo up
        cd "$1"
        "$2" >server.log 2>&1 &
        pid=$!
        trap "kill $pid 2>/dev/null || true" EXIT
        for _ in $(seq 50); do grep -q "Bind Completed" server.log && break; sleep 0.1; done
        python3 "$3" "$4" "$5" 1
    ' pacer_rate "$dir" "$server" "$here/pacer_rate.py" "$rate" "$answers"
    rm -rf "$dir"
}

printf 'setting_kbit\tanswer\tachieved_kbit\tachieved/setting\n'
for rate in $rates; do
    build=$root/build/bench-pacer-$rate
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSEND_RATE_KBIT="$rate" >/dev/null
    cmake --build "$build" -j 4 --target server >/dev/null
    measure "$build/server" "$rate"
done
