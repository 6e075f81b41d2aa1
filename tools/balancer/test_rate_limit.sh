#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The per-source rate limit of rate_limit.nft on the server host, loaded as
# it is, with a balancer's address added to its exempt set as the recipe
# says. Two modes, each with a server host and hosts of its own:
#   - flood: while one source floods the server with initial send requests
#     (200 a second), a client on another address transfers the file, its
#     first answer cut short so that it needs a retransmit request: two
#     requests in all, within any budget. The flood must be capped at the
#     recipe's budget (20 at once, then 4 a second), with the server's
#     answers to the flooding source capped with it; the client must lose
#     none of its requests to the limit and exit 0 with the served file;
#   - users: 20 clients with the default 5-s quiet period behind one address
#     on one host, started together, the first datagram of each one's first
#     answer lost (so each needs a round). Every one of their requests must
#     pass the limit, and each client exit 0 with the served file within at
#     most 2 rounds; meanwhile a balancer probes the server ten times a
#     second, far over the budget, and every probe is answered;
#   - both: the two at once, each in a process and a network namespace of
#     its own (the users mostly wait out their quiet periods); each one's
#     output printed under its name, failing when either fails.
#
#   server host (the mode's namespace)  198.18.0.1/24 on br0
#   client host (flood)                  198.18.0.2/24
#   flooding host (flood)                198.18.0.3/24
#   host of the 20 users (users)         198.18.0.4/24
#   balancer host (users)                198.18.0.5/24
# Usage: test_rate_limit.sh flood|users|both PROBE SERVER CLIENT_FOR_198.18.0.1 CLIENT_FOR_198.18.0.1_QUIET_5
set -euo pipefail
mode=${1:-}
here=$(dirname "$(realpath "$0")")
usage() {
    echo "usage: test_rate_limit.sh flood|users|both PROBE SERVER CLIENT CLIENT_QUIET_5" >&2
    exit 2
}
[ $# -eq 5 ] || usage
case $mode in
    flood | users) ;;
    both)
        # shellcheck source-path=SCRIPTDIR source=../lib/side_by_side.sh
        . "$here/../lib/side_by_side.sh"
        begin_modes
        shift
        start_mode flood bash "$0" flood "$@"
        start_mode users bash "$0" users "$@"
        end_modes || exit 1
        exit 0
        ;;
    *) usage ;;
esac
probe=$(realpath "$2")
server_bin=$(realpath "$3")
client_bin=$(realpath "$4")
user_client_bin=$(realpath "$5")

# shellcheck source-path=SCRIPTDIR source=../lib/private_network.sh
. "$here/../lib/private_network.sh"
enter_private_network "$@"
# shellcheck source-path=SCRIPTDIR source=hosts.sh
. "$here/hosts.sh"

# shellcheck source-path=SCRIPTDIR source=../lib/scratch.sh
. "$here/../lib/scratch.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/checks.sh
. "$here/../lib/checks.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/start_server.sh
. "$here/../lib/start_server.sh"
start_scratch
extra_cleanup() {
    end_hosts
}
require_tools nft nsenter python3

SERVER_IP=198.18.0.1
CLIENT_IP=198.18.0.2
FLOOD_IP=198.18.0.3
NAT_IP=198.18.0.4
BALANCER_IP=198.18.0.5
FLOOD_PER_SECOND=200
BURST=20
PER_SECOND=4
USERS=20
MAX_ROUNDS=2

ip link add br0 type bridge
ip addr add "$SERVER_IP/24" dev br0
ip link set br0 up
declare -A HOST_IP=([client]=$CLIENT_IP [flood]=$FLOOD_IP [nat]=$NAT_IP [balancer]=$BALANCER_IP)
hosts=(client flood)
[ "$mode" = flood ] || hosts=(nat balancer)
for host in "${hosts[@]}"; do
    new_host "$host"
    link_host "$host" "v$host"
    ip link set "v$host" master br0
    in_host "$host" ip addr add "${HOST_IP[$host]}/24" dev eth0
done

if [ "$mode" = users ]; then
    # The users' host loses the first datagram of each one's first answer.
    # (On the users' side: a datagram dropped in the server host's output
    # would be refused to the server, which then sends it again.)
    in_host nat nft -f - <<RULES
table ip cut {
    set answered { type inet_service; flags dynamic; }
    chain input {
        type filter hook input priority filter; policy accept;
        ip saddr $SERVER_IP udp sport 60019 udp dport != @answered add @answered { udp dport } drop
    }
}
RULES
fi

nft -f "$here/rate_limit.nft"
nft add element ip ugbits_limit balancers "{ $BALANCER_IP }"
# Counters around the limit: what arrives from each source (before it),
# what passes (after it), and the chunk datagrams the server sends to each.
# The first 100000 bytes of chunks to the client are dropped (a run of
# datagrams sent in one offload call counts as one packet here), so its
# first answer arrives without at least 95 chunks.
nft -f - <<RULES
table ip watch {
    chain before {
        type filter hook input priority filter - 10; policy accept;
        ip saddr $CLIENT_IP udp dport 60019 counter
        ip saddr $FLOOD_IP udp dport 60019 counter
        ip saddr $NAT_IP udp dport 60019 counter
    }
    chain after {
        type filter hook input priority filter + 10; policy accept;
        ip saddr $CLIENT_IP udp dport 60019 counter
        ip saddr $FLOOD_IP udp dport 60019 counter
        ip saddr $NAT_IP udp dport 60019 counter
    }
    chain output {
        type filter hook output priority filter; policy accept;
        ip daddr $CLIENT_IP udp sport 60019 quota until 100000 bytes drop
        ip daddr $FLOOD_IP udp sport 60019 counter
    }
}
RULES
# counter CHAIN ADDRESS: the packets that rule of CHAIN has counted.
counter() {
    nft list chain ip watch "$1" | grep -F "$2" | sed -n 's/.*counter packets \([0-9]*\) bytes.*/\1/p'
}

mkdir "$scratch/server" "$scratch/client"
head -c 1048576 /dev/urandom >"$scratch/server/ugbits.txt"
start_server "$scratch/server" "$server_bin" || { echo "FAIL: the server did not start" >&2; exit 1; }

# --- flood: a client on another address during a flood, which sends
# initial send requests at a steady rate until it is stopped.
FLOOD_PROGRAM='
import socket, sys, time
rate = int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
start = time.monotonic()
sent = 0
while True:
    s.sendto(b"INI", (sys.argv[1], 60019))
    sent += 1
    time.sleep(max(0.0, start + sent / rate - time.monotonic()))
'
flood_mode() {
    # exec all the way: the PID is the flood's own, so that killing it stops it.
    (exec nsenter --net="${HOST_NS[flood]}" -- python3 -c "$FLOOD_PROGRAM" "$SERVER_IP" "$FLOOD_PER_SECOND") &
    flood_pid=$!
    pids+=("$flood_pid")
    fail_point rate_limit
    flood_started=${EPOCHREALTIME//[!0-9]/}
    # The client starts once the flood is under way: the limit has dropped
    # some of it (within 5 s; a flood that never gets there fails below).
    local tries=500
    until [ "$(counter before "$FLOOD_IP")" -gt "$(counter after "$FLOOD_IP")" ] || [ "$tries" -eq 0 ]; do
        sleep 0.01
        tries=$((tries - 1))
    done

    status=0
    (cd "$scratch/client" && exec nsenter --net="${HOST_NS[client]}" -- timeout 60 "$client_bin") \
        >"$scratch/client.out" 2>&1 || status=$?
    kill "$flood_pid"
    wait "$flood_pid" 2>/dev/null || true
    flood_seconds=$(((${EPOCHREALTIME//[!0-9]/} - flood_started) / 1000000 + 1))

    if [ "$status" -ne 0 ]; then
        fail "the client exited with status $status: $(cat "$scratch/client.out")"
    elif ! cmp -s "$scratch/server/ugbits.txt" "$scratch/client/received_ugbits.txt"; then
        fail "the client's received_ugbits.txt is not the served file"
    else
        echo "ok: the client exited 0 with the served file, byte for byte, during the flood"
    fi

    rounds=$(grep -c 'requesting retransmission' "$scratch/client.out" || true)
    client_sent=$(counter before "$CLIENT_IP")
    client_passed=$(counter after "$CLIENT_IP")
    if [ "$rounds" -lt 1 ]; then
        fail "the client needed no retransmit request: its first answer was not cut short"
    elif [ "$client_sent" -ne $((1 + rounds)) ] || [ "$client_passed" -ne "$client_sent" ]; then
        fail "the client sent $client_sent requests (expected $((1 + rounds))), of which $client_passed passed the limit"
    else
        echo "ok: all $client_sent of the client's requests passed the limit (1 initial, $rounds retransmit)"
    fi

    flood_sent=$(counter before "$FLOOD_IP")
    flood_passed=$(counter after "$FLOOD_IP")
    flood_chunks=$(counter output "$FLOOD_IP")
    budget=$((BURST + (flood_seconds + 1) * PER_SECOND))
    flood_answers=$(($(grep -c 'Initial Send Request Received' "$scratch/server/server.out" || true) - 1))
    # The limit is tested when the flood sends several times what may pass.
    # Its own rate is not the point: on a loaded machine the sender starts
    # late and falls behind.
    if [ "$flood_sent" -lt $((4 * budget)) ]; then
        fail "the flood was too thin to test anything: $flood_sent requests in $flood_seconds s," \
             "not four times the budget of $budget"
    elif [ "$flood_passed" -gt "$budget" ] || [ "$flood_passed" -lt "$BURST" ]; then
        fail "$flood_passed of the flood's $flood_sent requests passed in $flood_seconds s; the budget is $BURST to $budget"
    elif [ "$flood_answers" -ne "$flood_passed" ] || [ "$flood_chunks" -gt $((flood_passed * 1024)) ]; then
        fail "the server answered $flood_answers flood requests with $flood_chunks chunk datagrams; $flood_passed passed the limit"
    else
        echo "ok: of the flood's $flood_sent requests in about $flood_seconds s, $flood_passed passed the limit" \
             "(budget $BURST at once + $PER_SECOND a second: at most $budget); the server sent that" \
             "source $flood_chunks chunk datagrams instead of $((flood_sent * 1024))"
    fi
}

# --- users: 20 users behind one address, started together, and a
# balancer's probes ten times a second all the while.
users_mode() {
    probes_stop=$scratch/probes.stop
    # shellcheck disable=SC2016 # the inner script's own variables
    (exec nsenter --net="${HOST_NS[balancer]}" -- bash -c '
        while [ ! -e "$3" ]; do
            status=0
            "$1" -t 300 "$2" 2>>"$4" || status=$?
            echo "$status"
            sleep 0.1
        done' probes "$probe" "$SERVER_IP" "$probes_stop" "$scratch/probes.err") >"$scratch/probes" &
    probes_pid=$!
    pids+=("$probes_pid")
    user_pids=()
    for ((n = 1; n <= USERS; n++)); do
        mkdir "$scratch/user$n"
        (cd "$scratch/user$n" && exec nsenter --net="${HOST_NS[nat]}" -- timeout 60 "$user_client_bin") \
            >"$scratch/user$n/out" 2>&1 &
        user_pids[n]=$!
        pids+=("$!")
    done
    users_started=${EPOCHREALTIME//[!0-9]/}
    bad=0
    rounds_seen=()
    for n in "${!user_pids[@]}"; do
        status=0
        wait "${user_pids[n]}" || status=$?
        rounds=$(grep -c 'requesting retransmission' "$scratch/user$n/out" || true)
        rounds_seen+=("$rounds")
        if [ "$status" -ne 0 ]; then
            fail "user $n exited with status $status after $rounds rounds"
            bad=1
        elif ! cmp -s "$scratch/server/ugbits.txt" "$scratch/user$n/received_ugbits.txt"; then
            fail "user $n: received_ugbits.txt is not the served file"
            bad=1
        elif [ "$rounds" -gt "$MAX_ROUNDS" ]; then
            fail "user $n needed $rounds rounds, more than $MAX_ROUNDS"
            bad=1
        fi
    done
    users_seconds=$(((${EPOCHREALTIME//[!0-9]/} - users_started) / 100000))
    touch "$probes_stop"
    wait "$probes_pid" || true
    [ "$bad" -ne 0 ] || echo "ok: all $USERS users behind $NAT_IP exited 0 with the served file, in" \
        "$((users_seconds / 10)).$((users_seconds % 10)) s; rounds each: $(printf '%s\n' "${rounds_seen[@]}" | sort -n | uniq -c |
        awk '{ printf "%s%d x%d", sep, $2, $1; sep = ", " }')"
    nat_sent=$(counter before "$NAT_IP")
    nat_passed=$(counter after "$NAT_IP")
    if [ "$nat_passed" -ne "$nat_sent" ]; then
        fail "the limit dropped $((nat_sent - nat_passed)) of the $nat_sent requests of the users behind $NAT_IP"
    elif [ "$nat_sent" -lt $((USERS * 2)) ]; then
        fail "the users sent $nat_sent requests: their first answers were not cut short (expected at least $((USERS * 2)))"
    else
        echo "ok: all $nat_sent requests of the $USERS users behind $NAT_IP passed the limit"
    fi
    probes_sent=$(wc -l <"$scratch/probes")
    probes_failed=$(grep -cvx 0 "$scratch/probes" || true)
    if [ "$probes_failed" -ne 0 ]; then
        fail "$probes_failed of the balancer's $probes_sent probes failed: $(sort "$scratch/probes.err" | uniq -c | head -n 3)"
    elif [ "$probes_sent" -le $((BURST + PER_SECOND * (users_seconds / 10 + 1))) ]; then
        fail "only $probes_sent probes from the balancer: within the budget, so the exemption was not tested"
    else
        echo "ok: all $probes_sent probes from the balancer's exempt address were answered"
    fi
}

"${mode}_mode"
end_checks "rate-limit check(s)"
