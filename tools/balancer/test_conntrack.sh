#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The balancer with connection tracking (balancer_conntrack.nft), in the
# namespaces of topology.sh, with a server killed in the middle of 20
# transfers (10 % of the servers' output lost, so they last several rounds):
#
#   pinned:  without the time-out policy (the kernel's UDP time-outs, 30 and
#            120 s): after the health loop has taken the dead server out of
#            the map, its clients' requests still go to it, round after
#            round, and their entries stay. Then the health loop is started
#            again with -c, which deletes the dead server's entries
#            (conntrack -D): from then on no request reaches it and every
#            client finishes.
#   timeout: with the policy, its time-out shorter than the clients' quiet
#            period: no request reaches the dead server once the map has
#            changed, and every client finishes, without conntrack -D.
#   both:    the two at once, each in a process and a network namespace of
#            its own (they mostly wait out the clients' quiet periods); each
#            one's output printed under its name, failing when either fails.
#
# Every client must exit 0 with the served file, byte for byte; the rounds
# the failover cost are printed.
# Usage: test_conntrack.sh pinned PROBE SERVER CLIENT_FOR_192.0.2.10_QUIET_1S
#        test_conntrack.sh timeout PROBE SERVER CLIENT_FOR_192.0.2.10_QUIET_2S
#        test_conntrack.sh both PROBE SERVER CLIENT_..._QUIET_1S CLIENT_..._QUIET_2S
set -euo pipefail
mode=${1:-}
here=$(dirname "$(realpath "$0")")
usage() {
    echo "usage: test_conntrack.sh pinned|timeout PROBE SERVER CLIENT" \
         "| both PROBE SERVER CLIENT_QUIET_1S CLIENT_QUIET_2S" >&2
    exit 2
}
case $mode in
    pinned | timeout) [ $# -eq 4 ] || usage ;;
    both)
        [ $# -eq 5 ] || usage
        # shellcheck source-path=SCRIPTDIR source=../lib/side_by_side.sh
        . "$here/../lib/side_by_side.sh"
        begin_modes
        start_mode pinned bash "$0" pinned "$2" "$3" "$4"
        start_mode timeout bash "$0" timeout "$2" "$3" "$5"
        end_modes || exit 1
        exit 0
        ;;
    *) usage ;;
esac
probe=$(realpath "$2")
# shellcheck disable=SC2034 # both read by topology.sh
server_bin=$(realpath "$3") client_bin=$(realpath "$4")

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
extra_cleanup() {
    end_hosts
}
require_tools nft nsenter conntrack ethtool

CLIENTS=20
# Each client sends 2 to 4 retransmit requests (a chunk is still missing
# after r answers with a probability of 0.1^r): every client of the killed
# server is still in the middle of its transfer at the kill, which comes
# after its first retransmit request.
LOSS_PERCENT=10

build_topology
for i in 1 2 3; do start_server "$i"; done
case $mode in
    pinned)
        # The recipe without its time-out policy.
        sed '/ct timeout set/d' "$here/balancer_conntrack.nft" >"$scratch/ruleset.nft"
        ;;
    timeout)
        # The clients here wait 2 s, not 5: a 1-s policy instead of 3 s.
        sed 's/policy = { unreplied : 3, replied : 3 }/policy = { unreplied : 1, replied : 1 }/' \
            "$here/balancer_conntrack.nft" >"$scratch/ruleset.nft"
        grep -q 'unreplied : 1, replied : 1' "$scratch/ruleset.nft" || { echo "FAIL: no policy to shorten" >&2; exit 1; }
        ;;
esac
nft -D "VIP=$VIP" -f "$scratch/ruleset.nft"
watch_requests
nft add set ip watch after_failover "{ type ipv4_addr . inet_service; flags dynamic; counter; }"
# The requests that reached the dead server after the map changed, in all
# and per client.
hits() { nft list set ip watch after_failover | { grep -o 'counter packets [0-9]*' || true; } | awk '{ s += $3 } END { print s + 0 }'; }
hits_per_client() {
    nft list set ip watch after_failover | { grep -o 'counter packets [0-9]*' || true; } | awk '{ print $3 }' | sort -n | paste -sd ' '
}
entries_of() { conntrack -L -p udp --orig-dst "$VIP" --reply-src "$1" --reply-port-src 60019 2>/dev/null | grep -c . || true; }

start_health_loop() {
    rm -f "$scratch/stop"
    PATH=$(dirname "$probe"):$PATH "$here/health_loop.sh" -t 300 -s "$scratch/stop" "$@" "${SERVER_IPS[@]}" \
        >>"$scratch/health.out" 2>&1 &
    health_pid=$!
    pids+=("$health_pid")
}
stop_health_loop() {
    touch "$scratch/stop"
    local status=0
    wait "$health_pid" || status=$?
    if [ "$status" -ne 0 ]; then
        echo "FAIL: the health loop exited with status $status:" >&2
        cat "$scratch/health.out" >&2
        exit 1
    fi
}
start_health_loop
all_in_map() { [ "$(map_servers | paste -sd ' ')" = "${SERVER_IPS[*]}" ]; }
wait_until 5 all_in_map || { echo "FAIL: the map was not filled:" >&2; cat "$scratch/health.out" >&2; exit 1; }

server_loss "$LOSS_PERCENT"
start_clients "$CLIENTS"
fail_point conntrack
kill_busiest_server
echo "killed the server on s$victim ($victim_ip), which had $victim_clients of the $CLIENTS clients;" \
     "$(entries_of "$victim_ip") connection entries lead to it"

victim_out() { ! map_servers | grep -qx "$victim_ip"; }
wait_until 5 victim_out || { echo "FAIL: $victim_ip not taken out of the map:" >&2; cat "$scratch/health.out" >&2; exit 1; }
sleep 0.2  # requests on their way when the map changed are not counted
nft add rule ip watch forward ip daddr "$victim_ip" udp dport 60019 add "@after_failover { ip saddr . udp sport }"
echo "ok: $victim_ip out of the map; map now names $(map_servers | paste -sd ' ')"

if [ "$mode" = pinned ]; then
    # With the map changed, a client still sends request after request to
    # the dead server, one per quiet period (1 s): waited for up to three
    # periods.
    most_from_one() { hits_per_client | awk '{ print $NF }'; }
    twice_from_one() { [ "$(most_from_one)" -ge 2 ] 2>/dev/null; }
    changed_at=${EPOCHREALTIME//[!0-9]/}
    wait_until 4 twice_from_one || true
    waited_ms=$(((${EPOCHREALTIME//[!0-9]/} - changed_at) / 1000))
    pinned=$(hits)
    most=$(most_from_one)
    left=$(entries_of "$victim_ip")
    if [ "${most:-0}" -lt 2 ] || [ "$left" -lt 1 ]; then
        echo "FAIL: expected clients still pinned to the dead server: $pinned requests reached it in $waited_ms ms" \
             "(at most ${most:-0} from one client), $left connection entries left" >&2
        exit 1
    fi
    echo "ok: pinned: in the $waited_ms ms after the map changed, $pinned requests still went to the dead server" \
         "(per client: $(hits_per_client)); $left connection entries still lead to it"
    # The first fix: the health loop again, deleting the dead server's entries.
    stop_health_loop
    start_health_loop -c
    forgotten() { [ "$(entries_of "$victim_ip")" -eq 0 ]; }
    wait_until 5 forgotten || { echo "FAIL: the health loop with -c left the entries:" >&2; cat "$scratch/health.out" >&2; exit 1; }
    sleep 0.2
    before=$(hits)
    echo "ok: health_loop.sh -c deleted the dead server's connection entries"
else
    # The dead server's entries expire by themselves, well before the
    # clients' next requests.
    forgotten() { [ "$(entries_of "$victim_ip")" -eq 0 ]; }
    wait_until 3 forgotten || { echo "FAIL: the dead server's connection entries did not expire" >&2; exit 1; }
    echo "ok: the dead server's connection entries expired by themselves"
    before=0
fi

check_clients || exit 1
echo "ok: all $CLIENTS clients exited 0 with the served file, byte for byte"
after=$(hits)
if [ "$after" -ne "$before" ]; then
    echo "FAIL: $((after - before)) requests reached the dead server after the fix took effect" >&2
    exit 1
fi
echo "ok: no request reached the dead server after the fix took effect"
moved=$(moved_clients "$victim_ip")
if [ "$moved" -lt 1 ]; then
    echo "FAIL: no client of the dead server sent a request to another server: the failover was not exercised" >&2
    echo "server . client port of every request: $(nft list set ip watch pairs | tr -s ' \n\t' ' ')" >&2
    echo "victim's output: $(sort "$scratch/s$victim.out" | uniq -c | tr -s ' \n' ' ')" >&2
    exit 1
fi
echo "ok: $moved clients of the dead server went on with another server"
echo "failover: requests sent to the dead server after the kill (rounds without an answer)," \
     "per client that sent any: $(after_kill_per_client | sed "s/^$/none/")"
echo "rounds per client, all $CLIENTS: $(all_rounds | sort -n | paste -sd ' ')"
stop_health_loop
echo "health loop output:"
sed 's/^/  /' "$scratch/health.out"
