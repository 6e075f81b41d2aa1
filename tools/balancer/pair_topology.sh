# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2034,SC2154 # variables shared with the scripts that source this
# Sourced by test_pair.sh and try_pair.sh: two balancers on one floating
# address (keepalived.conf) in front of three servers, each host a network
# namespace of hosts.sh, the two switches bridges in the namespace of the
# script that sources this.
#
#   clients 198.18.0.2, watcher 198.18.0.5 --- switch brc --- eth0 bal1 198.18.0.3
#                                                         \-- eth0 bal2 198.18.0.4
#     service address 198.18.0.10/24 on the master's eth0
#   s1 s2 s3 198.18.1.11-13 --- switch brs --- eth1 bal1 198.18.1.2, bal2 198.18.1.3
#     the servers' gateway 198.18.1.1/24 on the master's eth1
#
# Needs: hosts.sh and topology.sh sourced, $scratch a directory (each
# balancer's files in $scratch/balB), $server_bin the server, $probe
# ugbits-probe, nft, ethtool, keepalived.

PAIR_HERE=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
VIP=198.18.0.10
GATEWAY=198.18.1.1
WATCHER_IP=198.18.0.5
declare -A BAL_CLIENT_IP=([1]=198.18.0.3 [2]=198.18.0.4) BAL_SERVER_IP=([1]=198.18.1.2 [2]=198.18.1.3)
declare -A KEEPALIVED_PID=() LOOP_PID=()

build_pair_topology() {
    local br b i
    for br in brc brs; do
        ip link add "$br" type bridge
        ip link set "$br" up
    done
    new_host clients
    link_host clients vc
    ip link set vc master brc
    in_host clients ip addr add "$CLIENT_HOST_IP/24" dev eth0
    new_host watcher
    link_host watcher vw
    ip link set vw master brc
    in_host watcher ip addr add "$WATCHER_IP/24" dev eth0
    for b in 1 2; do
        new_host "bal$b"
        link_host "bal$b" "vb${b}c" eth0
        link_host "bal$b" "vb${b}s" eth1
        ip link set "vb${b}c" master brc
        ip link set "vb${b}s" master brs
        in_host "bal$b" ip addr add "${BAL_CLIENT_IP[$b]}/24" dev eth0
        in_host "bal$b" ip addr add "${BAL_SERVER_IP[$b]}/24" dev eth1
        in_host "bal$b" sysctl -q -w net.ipv4.ip_forward=1
        mkdir -p "$scratch/bal$b"
    done
    for i in 1 2 3; do
        new_host "s$i"
        link_host "s$i" "vs$i"
        ip link set "vs$i" master brs
        in_host "s$i" ip addr add "${SERVER_IPS[i - 1]}/24" dev eth0
        in_host "s$i" ip route add default via "$GATEWAY"
        # Cut into datagrams on the server's link, so that the balancers
        # forward (and a loss drops) single datagrams.
        in_host "s$i" ethtool -K eth0 tx-udp-segmentation off >/dev/null
    done
    [ -e "$scratch/ugbits.txt" ] || head -c 1048576 /dev/urandom >"$scratch/ugbits.txt"
}

# start_pair_balancer B HEALTH_OPTION...: on balB the ruleset and the health
# loop (with those options, its PID file in $scratch/balB/health.pid, its
# output in health.out, stopped by the file $scratch/stop), then keepalived
# (its PID files keepalived.pid and vrrp.pid, its output keepalived.out).
start_pair_balancer() {
    local b=$1 dir=$scratch/bal$1
    shift
    in_host "bal$b" nft -D "VIP=$VIP" -D "SERVERS=$SERVER_SET" -f "$PAIR_HERE/balancer.nft"
    # exec all the way, so that each PID is the program's own.
    (cd "$dir" && exec env TMPDIR="$dir" PATH="$(dirname "$probe"):$PATH" nsenter --net="${HOST_NS[bal$b]}" -- \
        "$PAIR_HERE/health_loop.sh" -w "$dir/health.pid" -s "$scratch/stop" "$@" "${SERVER_IPS[@]}") \
        >"$dir/health.out" 2>&1 &
    LOOP_PID[$b]=$!
    # keepalived forks its VRRP process, and starts that again if only that
    # one is killed: ending keepalived means ending this PID.
    (exec nsenter --net="${HOST_NS[bal$b]}" -- keepalived --dont-fork --log-console --log-detail --no-syslog \
        --vrrp --use-file="$PAIR_HERE/keepalived.conf" --config-id="bal$b" \
        --pid="$dir/keepalived.pid" --vrrp_pid="$dir/vrrp.pid") >"$dir/keepalived.out" 2>&1 &
    KEEPALIVED_PID[$b]=$!
}

# pair_loss PERCENT: on both balancers, that share of the servers'
# datagrams to the clients is lost, never chunk 1024 (so that every answer
# shows at the client host).
pair_loss() {
    local b
    for b in 1 2; do
        in_host "bal$b" nft -f - <<RULES
table ip loss {
    chain forward {
        type filter hook forward priority filter - 10; policy accept;
        ip daddr $CLIENT_NET udp sport 60019 @th,64,32 != 0x31303234 numgen random mod 100 < $1 drop
    }
}
RULES
    done
}

# kill_pair_balancer B: balB dies: off both switches at once, its
# keepalived (both processes) and its health loop killed.
kill_pair_balancer() {
    local b=$1 dir=$scratch/bal$1 pid
    ip link set "vb${b}c" down
    ip link set "vb${b}s" down
    for pid in "$(cat "$dir/keepalived.pid" 2>/dev/null)" "$(cat "$dir/vrrp.pid" 2>/dev/null)" \
        "$(cat "$dir/health.pid" 2>/dev/null)"; do
        [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
    done
    # Gone, so that nothing takes them for live processes later.
    rm -f "$dir/keepalived.pid" "$dir/vrrp.pid" "$dir/health.pid"
}

holds_address() { in_host "bal$1" ip -4 -o addr show dev eth0 | grep -q " $VIP/24 "; }
holds_gateway() { in_host "bal$1" ip -4 -o addr show dev eth1 | grep -q " $GATEWAY/24 "; }
# map_of B: the servers in balB's map, blank-separated.
map_of() {
    in_host "bal$1" nft list map ip ugbits_balancer backends | grep -o '198\.18\.1\.1[0-9]' | sort -u | paste -sd ' '
}
