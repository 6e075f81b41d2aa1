#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two balancers on one floating address (keepalived.conf), each with the
# stateless ruleset of balancer.nft and its own health loop, in front of
# three servers, all in namespaces (see pair_topology.sh).
#
# A crowd of 300 clients built for the service address, with a 2-s quiet
# period (the failover's 0.7 s stays well within it, as within the default
# 5 s, so that each failure costs a client at most one round), 10 % of the
# servers' chunks lost on the way through either balancer (never chunk
# 1024, so that every request that drew an answer shows at the clients'
# host). Once the crowd is in its transfers the master
# dies (its links go down, its processes are killed), then, once the backup
# holds the address, one server is killed, then the dead balancer comes
# back: the address must stay where it is (a move back would cost the
# clients' answers in flight once more). Every client must exit 0 with the
# served file, byte for byte, each having sent at most 2 requests that drew
# no answer (its extra rounds), and the address must move within 3 s. The
# two balancers must advertise different priorities (with one priority the
# master is whichever started first). Prints the move's time, how soon the
# address answered again, how soon the dead server left the new master's
# map, and the rounds the clients took.
# Usage: test_pair.sh PROBE SERVER CLIENT_FOR_198.18.0.10
# The client must be built for 198.18.0.10 with a 2-second quiet period.
set -euo pipefail
probe=$(realpath "$1")
# shellcheck disable=SC2034 # both read by topology.sh
server_bin=$(realpath "$2") client_bin=$(realpath "$3")
here=$(dirname "$(realpath "$0")")

# shellcheck source-path=SCRIPTDIR source=../lib/private_network.sh
. "$here/../lib/private_network.sh"
enter_private_network "$@"
# shellcheck source-path=SCRIPTDIR source=hosts.sh
. "$here/hosts.sh"
# shellcheck source-path=SCRIPTDIR source=topology.sh
. "$here/topology.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/scratch.sh
. "$here/../lib/scratch.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/checks.sh
. "$here/../lib/checks.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/processes.sh
. "$here/../lib/processes.sh"

# shellcheck source-path=SCRIPTDIR source=pair_topology.sh
. "$here/pair_topology.sh"

start_scratch
# shellcheck disable=SC2317 # runs through the trap
extra_cleanup() {
    local b
    # Killed rather than told to stop: keepalived takes a second to leave on
    # TERM, and the hosts' namespaces go with end_hosts anyway.
    for b in "${!KEEPALIVED_PID[@]}"; do kill_pair_balancer "$b" || true; done
    for b in "${!KEEPALIVED_PID[@]}"; do wait "${KEEPALIVED_PID[$b]}" 2>/dev/null || true; done
    end_hosts
}
require_tools nft nsenter ethtool keepalived python3

CLIENTS=300
LOSS_PERCENT=10
MAX_EXTRA_ROUNDS=2
MAX_MOVE_MS=3000

build_pair_topology
for i in 1 2 3; do start_server "$i"; done
fail_point servers

# --- The watcher hears every VRRP advertisement (only the master sends
# them) and writes down each balancer's priority as it changes.
in_host watcher python3 -u -c '
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, 112)
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("224.0.0.18") + socket.inet_aton(sys.argv[1]))
seen = {}
while True:
    data, (source, _) = s.recvfrom(2048)
    header = (data[0] & 15) * 4
    if len(data) > header + 2 and seen.get(source) != data[header + 2]:
        seen[source] = data[header + 2]
        print(source, data[header + 2])
' "$WATCHER_IP" >"$scratch/priorities" 2>"$scratch/priorities.err" &
pids+=("$!")

# --- Each balancer: the ruleset, the health loop, keepalived; the loss.
# The loop probes every 250 ms, not every second: the clients' quiet period
# is shorter than the default, and a dead server must be out of the map
# before its clients ask again.
HEALTH_OPTIONS=(-i 250 -t 1000)
for b in 1 2; do
    start_pair_balancer "$b" "${HEALTH_OPTIONS[@]}"
    pids+=("${LOOP_PID[$b]}")
done
pair_loss "$LOSS_PERCENT"
all_in_maps() { [ "$(map_of 1)" = "${SERVER_IPS[*]}" ] && [ "$(map_of 2)" = "${SERVER_IPS[*]}" ]; }
if ! wait_until 5 all_in_maps; then
    echo "FAIL: the health loops did not put the three servers in both maps:" >&2
    cat "$scratch"/bal*/health.out >&2
    exit 1
fi
echo "ok: both health loops put ${SERVER_IPS[*]} in their maps"

for b in 1 2; do
    wait_until 5 test -s "$scratch/bal$b/keepalived.pid" ||
        { fail "keepalived on bal$b did not start:"$'\n'"$(cat "$scratch/bal$b/keepalived.out")"; exit 1; }
    [ "$(cat "$scratch/bal$b/keepalived.pid")" = "${KEEPALIVED_PID[$b]}" ] ||
        { fail "keepalived on bal$b is not the process this test started"; exit 1; }
done
bal1_master() { holds_address 1 && ! holds_address 2; }
if ! wait_until 10 bal1_master; then
    fail "bal1 (priority 150) did not become the only holder of $VIP"
    tail -n 20 "$scratch"/bal*/keepalived.out >&2
    exit 1
fi
holds_gateway 1 ||
    { fail "bal1 holds $VIP but not the servers' gateway $GATEWAY"; exit 1; }
probe_vip() { in_host watcher "$probe" -t "$1" "$VIP" 2>"$scratch/probe.err"; }
probe_vip 2000 || { fail "the service address does not answer: $(cat "$scratch/probe.err")"; exit 1; }
echo "ok: bal1 holds $VIP and $GATEWAY, and the service address answers"

# --- The crowd. The clients' host counts, per client port, the requests
# sent and the chunk-1024 datagrams received: every answer ends with chunk
# 1024, which the loss spares, so requests minus those are the requests
# that drew no answer, or an answer cut short.
in_host clients nft -f - <<RULES
table ip rounds {
    set requests { type inet_service; flags dynamic; counter; size 65535; }
    set answers { type inet_service; flags dynamic; counter; size 65535; }
    chain output {
        type filter hook output priority filter; policy accept;
        ip daddr $VIP udp dport 60019 add @requests { udp sport }
    }
    chain input {
        type filter hook input priority filter; policy accept;
        ip saddr $VIP udp sport 60019 @th,64,32 0x31303234 add @answers { udp dport }
    }
}
RULES
# per_port SET: "port count" lines.
per_port() {
    in_host clients nft list set ip rounds "$1" | grep -o '[0-9]* counter packets [0-9]*' | awk '{ print $1, $4 }'
}
running_clients() {
    local n count=0
    for n in "${!CLIENT_PIDS[@]}"; do kill -0 "${CLIENT_PIDS[n]}" 2>/dev/null && count=$((count + 1)); done
    echo "$count"
}
# now_ms: milliseconds on a clock of the test's own.
now_ms() { echo $((${EPOCHREALTIME//[!0-9]/} / 1000)); }

start_clients "$CLIENTS"
if ! wait_until 30 all_started; then
    fail "the servers did not receive $CLIENTS initial requests"
    exit 1
fi
sleep 0.5
fail_point crowd

# --- The master dies: off both networks at once, its processes gone.
running_at_balancer_kill=$(running_clients)
killed_at=$(now_ms)
kill_pair_balancer 1
wait "${KEEPALIVED_PID[1]}" "${LOOP_PID[1]}" 2>/dev/null || true
unset 'KEEPALIVED_PID[1]'
if ! wait_until 10 holds_address 2; then
    fail "bal2 did not take $VIP over within 10 s"
    tail -n 20 "$scratch/bal2/keepalived.out" >&2
    exit 1
fi
moved_ms=$(($(now_ms) - killed_at))
until probe_vip 100; do [ $(($(now_ms) - killed_at)) -lt 10000 ] || break; done
answered_ms=$(($(now_ms) - killed_at))
if [ "$moved_ms" -ge "$MAX_MOVE_MS" ]; then
    fail "the address moved to bal2 $moved_ms ms after bal1 died: more than $MAX_MOVE_MS ms"
else
    echo "ok: $VIP moved to bal2 $moved_ms ms after bal1 died, with $running_at_balancer_kill of the" \
         "$CLIENTS clients in their transfers; it answered the watcher's probe again after $answered_ms ms"
fi
holds_gateway 2 ||
    fail "bal2 holds $VIP but not the servers' gateway $GATEWAY"

# --- Then a server dies, while the crowd is still at it.
sleep 1
victim=2
victim_ip=${SERVER_IPS[victim - 1]}
running_at_server_kill=$(running_clients)
kill_server "$victim"
server_killed_at=$(now_ms)
victim_out() { ! map_of 2 | grep -qw "$victim_ip"; }
if wait_until 5 victim_out; then
    echo "ok: $victim_ip out of bal2's map $(($(now_ms) - server_killed_at)) ms after it was killed," \
         "with $running_at_server_kill clients still in their transfers"
else
    fail "bal2's health loop did not take $victim_ip out of its map"
fi
[ "$running_at_server_kill" -gt 0 ] || fail "every client had finished before the server was killed: nothing tested"

# --- The dead balancer comes back: links up, its ruleset, health loop and
# keepalived started afresh. Once its keepalived is a backup, the address
# must stay on bal2 for as long as bal1 would take to claim it back several
# times over (three missed advertisements of 0.2 s).
mv "$scratch/bal1/keepalived.out" "$scratch/bal1/keepalived.first.out"
mv "$scratch/bal1/health.out" "$scratch/bal1/health.first.out"
ip link set vb1c up
ip link set vb1s up
start_pair_balancer 1 "${HEALTH_OPTIONS[@]}"
pids+=("${LOOP_PID[1]}")
bal1_backup() { grep -q 'Entering BACKUP STATE' "$scratch/bal1/keepalived.out"; }
if ! wait_until 10 bal1_backup; then
    fail "bal1's keepalived, started again, did not become a backup:"$'\n'"$(tail -n 20 "$scratch/bal1/keepalived.out")"
else
    back_at=$(now_ms)
    moved_back=""
    while [ $(($(now_ms) - back_at)) -lt 2500 ]; do
        if holds_address 1 || ! holds_address 2; then moved_back=1; break; fi
        sleep 0.05
    done
    if [ -n "$moved_back" ]; then
        fail "the address left bal2 when bal1 came back (bal1 holds it: $(holds_address 1 && echo yes || echo no)):" \
             "it must move once per failure, not back again"
    else
        echo "ok: bal1 came back as a backup and $VIP stayed on bal2 for 2.5 s"
    fi
fi

# --- Every client byte for byte, within its extra rounds.
check_clients || fail "not every client exited 0 with the served file"
per_port requests | sort >"$scratch/requests"
per_port answers | sort >"$scratch/answers"
join -a 1 -e 0 -o 0,1.2,2.2 "$scratch/requests" "$scratch/answers" | awk '{ print $2 - $3 }' | sort -n >"$scratch/extra"
ports=$(wc -l <"$scratch/requests")
worst=$(tail -n 1 "$scratch/extra")
if [ "$ports" -ne "$CLIENTS" ]; then
    fail "the clients' host saw requests from $ports ports, not $CLIENTS"
elif [ "${worst:-0}" -gt "$MAX_EXTRA_ROUNDS" ]; then
    fail "a client sent $worst requests that drew no answer: more than $MAX_EXTRA_ROUNDS extra rounds"
else
    echo "ok: all $CLIENTS clients exited 0 with the served file; each sent at most $worst request(s) that" \
         "drew no answer (at most $MAX_EXTRA_ROUNDS allowed)"
fi
echo "pair: clients $CLIENTS, address moved after $moved_ms ms, answered again after $answered_ms ms"
echo "pair: requests per client that drew no answer: $(uniq -c "$scratch/extra" | awk '{ printf "%s%d x%d", sep, $2, $1; sep = ", " }')"
echo "pair: retransmit requests per client: $(all_rounds | sort -n | uniq -c |
    awk '{ printf "%s%d x%d", sep, $2, $1; sep = ", " }')"
echo "pair: initial requests per server: s1 $(initial_requests 1), s2 $(initial_requests 2), s3 $(initial_requests 3)"
# --- Each balancer's advertised priority, as the watcher heard them.
priority_of() { awk -v ip="$1" '$1 == ip { print $2 }' "$scratch/priorities" | sort -u | paste -sd ' '; }
p1=$(priority_of "${BAL_CLIENT_IP[1]}") p2=$(priority_of "${BAL_CLIENT_IP[2]}")
if [ -z "$p1" ] || [ -z "$p2" ]; then
    fail "the watcher did not hear both balancers advertise (bal1: '$p1', bal2: '$p2'): $(cat "$scratch/priorities.err")"
elif [ "$p1" = "$p2" ]; then
    fail "both balancers advertise priority $p1: which becomes master then depends on which started first"
else
    echo "ok: bal1 advertises priority $p1, bal2 $p2"
fi
touch "$scratch/stop"
wait "${LOOP_PID[2]}" || fail "bal2's health loop exited with an error: $(cat "$scratch/bal2/health.out")"
echo "bal2's health loop:"
sed 's/^/  /' "$scratch/bal2/health.out"
end_checks "pair check(s)"
