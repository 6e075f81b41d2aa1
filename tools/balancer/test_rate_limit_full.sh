#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# rate_limit.nft where its sets are full, and its byte budget per
# destination: loaded with sets of 16 addresses (in place of 65536), a
# 17th source's requests are all dropped, and so are the answers to a 17th
# destination; with the request budget lifted, what one destination receives
# stays within the byte budget. All on one namespace's loopback, with
# sources made local by a prefix on it.
# Usage: test_rate_limit_full.sh SERVER (a server without a send budget of
# its own, so that what is tested is the ruleset alone)
set -euo pipefail
here=$(dirname "$(realpath "$0")")
[ $# -eq 1 ] || { echo "usage: test_rate_limit_full.sh SERVER" >&2; exit 2; }
server_bin=$(realpath "$1")

# shellcheck source-path=SCRIPTDIR source=../lib/private_network.sh
. "$here/../lib/private_network.sh"
enter_private_network "$@"
# shellcheck source-path=SCRIPTDIR source=../lib/scratch.sh
. "$here/../lib/scratch.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/checks.sh
. "$here/../lib/checks.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/start_server.sh
. "$here/../lib/start_server.sh"
start_scratch

ip addr add 10.5.0.1/16 dev lo
mkdir "$scratch/server"
head -c 1048576 /dev/urandom >"$scratch/server/ugbits.txt"
start_server "$scratch/server" "$server_bin" || { echo "FAIL: the server did not start" >&2; exit 1; }

# send SOURCE COUNT: COUNT "INI"s from SOURCE, back to back; then waits
# until the answers that passed have arrived (the input counters below
# count them), at most 5 s.
SEND_PROGRAM='
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
for _ in range(int(sys.argv[2])):
    s.sendto(b"INI", ("127.0.0.1", 60019))
'
send() { python3 -c "$SEND_PROGRAM" "$1" "$2"; }

# load SED_SCRIPT: the ruleset as shipped, changed by the sed script, and
# counters of what passes it each way: requests after its input chain, and
# chunk datagrams as they arrive.
load() {
    nft delete table ip watch 2>/dev/null || true
    sed "$1" "$here/rate_limit.nft" | nft -f -
    nft -f - <<'RULES'
table ip watch {
    set passed { type ipv4_addr; flags dynamic; counter; }
    set arrived { type ipv4_addr; flags dynamic; counter; }
    chain after {
        type filter hook input priority filter + 10; policy accept;
        udp dport 60019 add @passed { ip saddr }
        udp sport 60019 add @arrived { ip daddr }
    }
}
RULES
}
# count SET ADDRESS: the packets that set of the watch table counted for it.
count() {
    nft list set ip watch "$1" | awk -v a="$2" '$0 ~ a " counter packets" { for (i = 1; i < NF; ++i) if ($i == a) n = $(i + 3) }
        END { print n + 0 }'
}
# wait_arrived ADDRESS N: until N datagrams have arrived for it, at most 5 s.
wait_arrived() {
    local tries=0
    while [ "$(count arrived "$1")" -lt "$2" ] && [ "$tries" -lt 50 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
}

# --- A full set of requesters: 16 sources fill it, the 17th is held out.
load 's/size 65536/size 16/'
for n in $(seq 2 17); do send "10.5.0.$n" 1; done
send 10.5.0.18 100
passed=$(count passed 10.5.0.18)
first=$(count passed 10.5.0.2)
if [ "$first" -ne 1 ]; then
    fail "a source in the set had $first of its 1 request pass"
elif [ "$passed" -ne 0 ]; then
    fail "with the set of requesters full, $passed of 100 requests from a new source passed (it failed open)"
else
    echo "ok: with the set of requesters full, none of 100 requests from a new source passed"
fi

# --- A full set of destinations: 16 answered, the 17th's answer held out.
# (The requesters' set is large here, so that its request passes.)
load '/set destinations/,/}/ s/size 65536/size 16/'
for n in $(seq 20 35); do send "10.5.0.$n" 1; done
wait_arrived 10.5.0.35 1024
send 10.5.0.36 1
sleep 0.5
got=$(count arrived 10.5.0.36)
if [ "$(count passed 10.5.0.36)" -ne 1 ]; then
    fail "the 17th destination's request did not reach the server"
elif [ "$(count arrived 10.5.0.35)" -ne 1024 ]; then
    fail "the 16th destination received $(count arrived 10.5.0.35) of its 1024 chunks"
elif [ "$got" -ne 0 ]; then
    fail "with the set of destinations full, $got chunks reached a new destination (it failed open)"
else
    echo "ok: with the set of destinations full, no chunk reached a new destination"
fi

# --- The byte budget per destination, with the request budget lifted: 40
# whole answers asked for at once, 20 allowed at once, then 4 a second.
load 's/burst 20 packets/burst 1000 packets/'
start=${EPOCHREALTIME//[!0-9]/}
send 10.5.0.40 40
# Read a second and a half later: without the limit all 40960 have long
# arrived by then; with it, at most the burst and two seconds' worth.
sleep 1.5
got=$(count arrived 10.5.0.40)
seconds=$(((${EPOCHREALTIME//[!0-9]/} - start) / 1000000 + 1))
# 21120 KiB at once and 4224 KiB a second. The output hook sees a run of
# datagrams sent in one offload call as one packet with one IP and UDP
# header, so the limit counts about 1028 bytes a datagram: up to 21038 at
# once and 4208 a second.
allowed=$((21038 + 4208 * seconds))
if [ "$(count passed 10.5.0.40)" -ne 40 ]; then
    fail "$(count passed 10.5.0.40) of the 40 requests passed with the request budget lifted"
elif [ "$got" -gt "$allowed" ] || [ "$got" -lt 20480 ]; then
    fail "one destination received $got chunks in $seconds s (20480 to $allowed allowed)"
else
    echo "ok: one destination received $got chunks of the 40960 it asked for in $seconds s (at most $allowed)"
fi

end_checks "full-set checks"
