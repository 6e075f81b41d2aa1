# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2034,SC2154 # variables shared with the tests that source this
# Sourced by the balancer's tests: the balancer host (the test's own private
# namespace) with the virtual address, a client host and three server hosts.
#
#   client host "clients"  198.18.0.2/24 --- 198.18.0.1/24 c0  balancer host
#                                                   VIP 192.0.2.10/32 on lo
#   server hosts s1 s2 s3  198.18.1.11-13/24 --- 198.18.1.1/24 br0 (bridge)
#
# Needs: hosts.sh sourced, $scratch a directory, $server_bin the server,
# ethtool.
# The servers serve $scratch/ugbits.txt, each from a directory of its own.

VIP=192.0.2.10
CLIENT_HOST_IP=198.18.0.2
CLIENT_NET=198.18.0.0/24
SERVER_IPS=(198.18.1.11 198.18.1.12 198.18.1.13)
SERVER_SET="{ ${SERVER_IPS[0]}, ${SERVER_IPS[1]}, ${SERVER_IPS[2]} }"
declare -A SERVER_PID=()

build_topology() {
    sysctl -q -w net.ipv4.ip_forward=1
    ip addr add "$VIP/32" dev lo
    new_host clients
    link_host clients c0
    ip addr add 198.18.0.1/24 dev c0
    in_host clients ip addr add "$CLIENT_HOST_IP/24" dev eth0
    in_host clients ip route add default via 198.18.0.1
    ip link add br0 type bridge
    ip addr add 198.18.1.1/24 dev br0
    ip link set br0 up
    local i
    for i in 1 2 3; do
        new_host "s$i"
        link_host "s$i" "vs$i"
        ip link set "vs$i" master br0
        in_host "s$i" ip addr add "${SERVER_IPS[i - 1]}/24" dev eth0
        in_host "s$i" ip route add default via 198.18.1.1
        # The server hands runs of datagrams to the kernel in one offload
        # call; its link cuts them into datagrams, as a real network card
        # does, so that the balancer forwards (and the loss drops) single
        # datagrams.
        in_host "s$i" ethtool -K eth0 tx-udp-segmentation off >/dev/null
    done
    head -c 1048576 /dev/urandom >"$scratch/ugbits.txt"
}

# start_server I: the server on host sI, its output in $scratch/sI.out.
start_server() {
    local i=$1 dir=$scratch/s$1
    mkdir -p "$dir"
    [ -e "$dir/ugbits.txt" ] || cp "$scratch/ugbits.txt" "$dir/"
    # An earlier run's output must not pass for this one's.
    rm -f "$scratch/s$i.out"
    (cd "$dir" && exec nsenter --net="${HOST_NS[s$i]}" -- "$server_bin") >"$scratch/s$i.out" 2>&1 &
    SERVER_PID[$i]=$!
    pids+=("${SERVER_PID[$i]}")
    local tries=100
    until grep -q 'SETUP: Bind Completed' "$scratch/s$i.out" 2>/dev/null; do
        tries=$((tries - 1))
        if [ "$tries" -eq 0 ]; then
            echo "FAIL: the server on s$i did not start:" >&2
            cat "$scratch/s$i.out" >&2
            exit 1
        fi
        sleep 0.05
    done
}

kill_server() {
    kill -KILL "${SERVER_PID[$1]}"
    wait "${SERVER_PID[$1]}" 2>/dev/null || true
}

# server_loss PERCENT: that share of the datagrams the servers send to the
# client host is lost on the balancer host, on their way through it. The
# health probes, sent by the balancer host itself, see no loss.
server_loss() {
    nft -f - <<RULES
table ip loss {
    chain forward {
        type filter hook forward priority filter - 10; policy accept;
        ip daddr $CLIENT_NET udp sport 60019 numgen random mod 100 < $1 drop
    }
}
RULES
}

# start_clients COUNT: the client built for the virtual address, COUNT
# times on the client host at once, each in $scratch/cN with its output in
# $scratch/cN/out; their PIDs in CLIENT_PIDS.
CLIENT_PIDS=()
start_clients() {
    local n
    for ((n = 1; n <= $1; n++)); do
        mkdir -p "$scratch/c$n"
        (cd "$scratch/c$n" && exec nsenter --net="${HOST_NS[clients]}" -- timeout 90 "$client_bin") \
            >"$scratch/c$n/out" 2>&1 &
        CLIENT_PIDS[n]=$!
        pids+=("${CLIENT_PIDS[n]}")
    done
}

# check_clients: every client exited 0 with the served file, byte for byte.
# Prints how many rounds (retransmit requests) each took.
check_clients() {
    local n status bad=0
    for n in "${!CLIENT_PIDS[@]}"; do
        status=0
        wait "${CLIENT_PIDS[n]}" || status=$?
        if [ "$status" -ne 0 ]; then
            echo "FAIL: client $n exited with status $status:" >&2
            tail -n 5 "$scratch/c$n/out" >&2
            bad=1
        elif ! cmp -s "$scratch/ugbits.txt" "$scratch/c$n/received_ugbits.txt"; then
            echo "FAIL: client $n: received_ugbits.txt is not the served file" >&2
            bad=1
        fi
    done
    return "$bad"
}

# all_rounds: the retransmit requests each client sent, a line per client,
# from one grep over all their outputs.
all_rounds() {
    local n outputs=()
    for n in "${!CLIENT_PIDS[@]}"; do outputs+=("$scratch/c$n/out"); done
    grep -hc 'requesting retransmission' "${outputs[@]}" || true
}

# map_servers: the server addresses the map "backends" names, one per line.
map_servers() {
    nft list map ip ugbits_balancer backends | grep -o '198\.18\.1\.[0-9]*' | sort -u
}

# wait_until SECONDS CMD...: until CMD succeeds, polling every 0.1 s.
wait_until() {
    local tenths=$(($1 * 10))
    shift
    until "$@"; do
        tenths=$((tenths - 1))
        [ "$tenths" -gt 0 ] || return 1
        sleep 0.1
    done
}

# watch_requests: table ip watch on the balancer host. Its forward chain
# notes which server each client's requests went to (set "pairs": server
# address . client port; all clients share one address) and, once
# watch_victim has added the rule, how many requests each client sent to
# the victim (set "after_kill", with counters).
watch_requests() {
    nft -f - <<'RULES'
table ip watch {
    set pairs {
        type ipv4_addr . inet_service
        flags dynamic
    }
    set after_kill {
        type ipv4_addr . inet_service
        flags dynamic
        counter
    }
    chain forward {
        type filter hook forward priority 0; policy accept;
        udp dport 60019 add @pairs { ip daddr . udp sport }
    }
}
RULES
}

watch_victim() {
    nft add rule ip watch forward ip daddr "$1" udp dport 60019 add "@after_kill { ip saddr . udp sport }"
}

# Each client's initial request shows in its server's output.
initial_requests() { grep -c 'Initial Send Request Received' "$scratch/s$1.out" || true; }
all_started() { [ $(($(initial_requests 1) + $(initial_requests 2) + $(initial_requests 3))) -ge "$CLIENTS" ]; }
retransmits() { grep -c 'Retransmit Request Received' "$scratch/s$victim.out" || true; }
into_retransmits() { [ "$(retransmits)" -ge "$victim_clients" ]; }

# kill_busiest_server: once the initial requests of all $CLIENTS clients
# have reached the servers, the server with the most of them is killed as
# soon as each of its clients has sent it a retransmit request (watched
# first, so that what reaches it later is counted). Sets victim, victim_ip
# and victim_clients; fails the test when the crowd does not get that far.
kill_busiest_server() {
    local i
    wait_until 10 all_started || { echo "FAIL: the servers did not receive $CLIENTS initial requests" >&2; exit 1; }
    victim=1
    for i in 2 3; do
        [ "$(initial_requests "$i")" -gt "$(initial_requests "$victim")" ] && victim=$i
    done
    victim_ip=${SERVER_IPS[victim - 1]}
    victim_clients=$(initial_requests "$victim")
    wait_until 10 into_retransmits || { echo "FAIL: no retransmit requests reached s$victim" >&2; exit 1; }
    watch_victim "$victim_ip"
    kill_server "$victim"
}

# after_kill_per_client: the requests each client sent to the victim after
# watch_victim, ascending, blank-separated (empty when none did).
after_kill_per_client() {
    nft list set ip watch after_kill | { grep -o 'counter packets [0-9]*' || true; } |
        awk '{ print $3 }' | sort -n | paste -sd ' '
}
after_kill_total() { after_kill_per_client | awk '{ for (i = 1; i <= NF; i++) s += $i } END { print s + 0 }'; }

# moved_clients VICTIM_IP: how many of the clients whose requests went to
# VICTIM_IP also sent requests to another server.
moved_clients() {
    nft list set ip watch pairs | { grep -o '198\.18\.1\.[0-9]* \. [0-9]*' || true; } | awk -v victim="$1" '
        { if ($1 == victim) on_victim[$3] = 1; else elsewhere[$3] = 1 }
        END { for (p in on_victim) if (p in elsewhere) n++; print n + 0 }'
}
