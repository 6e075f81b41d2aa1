#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Three unchanged servers behind the stateless balancer of balancer.nft, kept
# up to date by health_loop.sh, all in namespaces (see topology.sh). Two
# modes, each with a balancer, a client host and three servers of its own:
#   ruleset:   the ruleset's claims: through the virtual address the probe is
#              answered; without the answers' source rewrite their source is
#              a server's own address, which the probe (like the client)
#              ignores; with the rewrite in prerouting instead of postrouting
#              the answers are dropped on the balancer. Then a server killed
#              is taken out of the map, and started again is back in the map
#              within seconds;
#   failover:  20 clients built for the virtual address, 10 % of the servers'
#              output lost so that transfers last several rounds (three to
#              five); the server with the most clients is killed once they
#              are into their retransmit requests; the health loop takes it
#              out of the map, no request reaches it after that, and every
#              client exits 0 with the served file, byte for byte. Prints how
#              many rounds the failover cost the clients that were on it;
#   both:      the two at once, each in a process and a network namespace of
#              its own (they mostly wait for probes' time-outs, the health
#              loop's rounds and the clients' quiet periods); each one's
#              output printed under its name, failing when either fails.
# In both, the datagrams the balancer forwards are never tracked.
# Usage: test_balancer.sh ruleset|failover|both PROBE SERVER CLIENT_FOR_192.0.2.10
# The client must be built for 192.0.2.10 with a 1-second quiet period.
set -euo pipefail
mode=${1:-}
here=$(dirname "$(realpath "$0")")
usage() {
    echo "usage: test_balancer.sh ruleset|failover|both PROBE SERVER CLIENT" >&2
    exit 2
}
[ $# -eq 4 ] || usage
case $mode in
    ruleset | failover) ;;
    both)
        # shellcheck source-path=SCRIPTDIR source=../lib/side_by_side.sh
        . "$here/../lib/side_by_side.sh"
        begin_modes
        shift
        start_mode ruleset bash "$0" ruleset "$@"
        start_mode failover bash "$0" failover "$@"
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
require_tools nft nsenter ethtool

CLIENTS=20
# A chunk is still missing after r answers with a probability of 0.1^r: each
# client sends 2 to 4 retransmit requests, so every client of the killed
# server is still in the middle of its transfer when the kill comes (after
# its first retransmit request).
LOSS_PERCENT=10

build_topology
for i in 1 2 3; do start_server "$i"; done
nft -D "VIP=$VIP" -D "SERVERS=$SERVER_SET" -f "$here/balancer.nft"

# Counters on the balancer: requests forwarded to each server, and whether
# anything forwarded on port 60019 was tracked (the ct expressions turn
# connection tracking on in this namespace, so "untracked" means notrack
# did its work).
watch_requests
nft add rule ip watch forward udp dport 60019 ct state untracked counter
nft add rule ip watch forward udp sport 60019 ct state untracked counter
nft add rule ip watch forward udp dport 60019 ct state != untracked counter
nft add rule ip watch forward udp sport 60019 ct state != untracked counter
forward_counter() {
    nft list chain ip watch forward | grep -F "$1" | sed -n 's/.*counter packets \([0-9]*\) bytes.*/\1/p'
}

PATH=$(dirname "$probe"):$PATH "$here/health_loop.sh" -t 300 -s "$scratch/stop" "${SERVER_IPS[@]}" \
    >"$scratch/health.out" 2>&1 &
health_pid=$!
pids+=("$health_pid")
all_in_map() { [ "$(map_servers | paste -sd ' ')" = "${SERVER_IPS[*]}" ]; }
if ! wait_until 5 all_in_map; then
    echo "FAIL: the health loop did not put the three servers in the map:" >&2
    cat "$scratch/health.out" >&2
    exit 1
fi
echo "ok: the health loop put ${SERVER_IPS[*]} in the map"

# untracked_check: nothing forwarded on port 60019 was tracked.
untracked_check() {
    local direction
    for direction in "udp dport 60019 ct state != untracked" "udp sport 60019 ct state != untracked"; do
        if [ "$(forward_counter "$direction")" != 0 ]; then
            echo "FAIL: $(forward_counter "$direction") datagrams matching \"$direction\" were tracked" >&2
            exit 1
        fi
    done
    echo "ok: none of the $(forward_counter "udp dport 60019 ct state untracked") requests and" \
         "$(forward_counter "udp sport 60019 ct state untracked") chunk datagrams forwarded was tracked"
}

# --- The ruleset's claims, with the probe from the client host.
ruleset_cases() {
    probe_vip() { in_host clients "$probe" -t "${1:-2000}" "$VIP" 2>"$scratch/probe.err"; }
    if ! probe_vip; then
        echo "FAIL: the probe through the virtual address failed: $(cat "$scratch/probe.err")" >&2
        exit 1
    fi
    echo "ok: the probe through $VIP is answered"

    local rewrite_rule="ip saddr $SERVER_SET udp sport 60019 ip saddr set $VIP"
    nft flush chain ip ugbits_balancer postrouting
    if probe_vip 300 || ! grep -Eq 'datagram from 198\.18\.1\.1[123] port 60019 ignored' "$scratch/probe.err"; then
        echo "FAIL: without the source rewrite the probe should ignore the server's own address: $(cat "$scratch/probe.err")" >&2
        exit 1
    fi
    echo "ok: without the source rewrite: $(cat "$scratch/probe.err")"

    nft add rule ip ugbits_balancer prerouting "$rewrite_rule" counter
    local forwarded_before rewritten handle
    forwarded_before=$(forward_counter "udp sport 60019 ct state untracked")
    if probe_vip 300 || ! grep -q 'within 300 ms$' "$scratch/probe.err"; then
        echo "FAIL: with the source rewritten in prerouting the answer should be dropped: $(cat "$scratch/probe.err")" >&2
        exit 1
    fi
    rewritten=$(nft list chain ip ugbits_balancer prerouting | grep 'ip saddr set' |
        sed -n 's/.*counter packets \([0-9]*\) bytes.*/\1/p')
    if [ "${rewritten:-0}" -lt 1 ]; then
        echo "FAIL: the answer never reached the balancer's prerouting rewrite" >&2
        exit 1
    fi
    if [ "$(forward_counter "udp sport 60019 ct state untracked")" != "$forwarded_before" ]; then
        echo "FAIL: with the source rewritten in prerouting, the answer was still forwarded" >&2
        exit 1
    fi
    echo "ok: with the source rewritten in prerouting, $rewritten answer reached the balancer and was never" \
         "forwarded: the routing decision drops it as a martian (its source, $VIP, is local)"
    handle=$(nft -a list chain ip ugbits_balancer prerouting | sed -n 's/.*ip saddr set .* handle \([0-9]*\)$/\1/p')
    nft delete rule ip ugbits_balancer prerouting handle "$handle"
    nft add rule ip ugbits_balancer postrouting "$rewrite_rule"
    probe_vip || { echo "FAIL: the restored ruleset does not answer: $(cat "$scratch/probe.err")" >&2; exit 1; }
    echo "ok: the restored ruleset answers"
    untracked_check

    # --- A server killed, then started again: out of the map, then back.
    local victim=2
    local victim_ip=${SERVER_IPS[victim - 1]}
    kill_server "$victim"
    victim_out() { ! map_servers | grep -qx "$victim_ip"; }
    if ! wait_until 5 victim_out; then
        echo "FAIL: the health loop did not take $victim_ip out of the map:" >&2
        cat "$scratch/health.out" >&2
        exit 1
    fi
    echo "ok: the server on s$victim killed, $victim_ip is out of the map"
    start_server "$victim"
    if ! wait_until 5 all_in_map; then
        echo "FAIL: the health loop did not put $victim_ip back in the map:" >&2
        cat "$scratch/health.out" >&2
        exit 1
    fi
    echo "ok: $victim_ip started again is back in the map"
}

# --- The transfer, with a server killed in the middle of it.
failover_cases() {
    server_loss "$LOSS_PERCENT"
    start_clients "$CLIENTS"
    fail_point balancer

    kill_busiest_server
    local killed_at=${EPOCHREALTIME//[!0-9]/}
    echo "killed the server on s$victim ($victim_ip), which had $victim_clients of the $CLIENTS clients," \
         "after its $(retransmits) retransmit requests"

    victim_out() { ! map_servers | grep -qx "$victim_ip"; }
    if ! wait_until 5 victim_out; then
        echo "FAIL: the health loop did not take $victim_ip out of the map:" >&2
        cat "$scratch/health.out" >&2
        exit 1
    fi
    local out_after_ms=$(((${EPOCHREALTIME//[!0-9]/} - killed_at) / 1000))
    echo "ok: $victim_ip out of the map ${out_after_ms} ms after the kill; map now names $(map_servers | paste -sd ' ')"
    # Requests already on their way when the map changed are still counted.
    sleep 0.2
    local hits_at_failover hits_at_end moved
    hits_at_failover=$(after_kill_total)

    check_clients || exit 1
    echo "ok: all $CLIENTS clients exited 0 with the served file, byte for byte"

    hits_at_end=$(after_kill_total)
    if [ "$hits_at_end" -ne "$hits_at_failover" ]; then
        echo "FAIL: $((hits_at_end - hits_at_failover)) requests reached the dead server after the map changed" >&2
        exit 1
    fi
    moved=$(moved_clients "$victim_ip")
    if [ "$moved" -lt 1 ]; then
        echo "FAIL: no client of the dead server sent a request to another server: the failover was not exercised" >&2
        exit 1
    fi
    echo "ok: $moved clients of the dead server went on with another server"
    untracked_check

    # The failover's cost: per client that was on the dead server, the
    # requests it sent there after the kill (each one a round without an
    # answer), and the rounds it took against the others'.
    local lost
    lost=$(after_kill_per_client)
    echo "failover: requests sent to the dead server after the kill (rounds without an answer)," \
         "per client that sent any: ${lost:-none}"
    echo "rounds per client, all $CLIENTS: $(all_rounds | sort -n | paste -sd ' ')"
}

case $mode in
    ruleset) ruleset_cases ;;
    failover) failover_cases ;;
esac
touch "$scratch/stop"
status=0
wait "$health_pid" || status=$?
if [ "$status" -ne 0 ]; then
    echo "FAIL: the health loop exited with status $status:" >&2
    cat "$scratch/health.out" >&2
    exit 1
fi
echo "health loop output:"
sed 's/^/  /' "$scratch/health.out"
