# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by bench/run.sh: the two-host testbed and the processes in it.
#
# A testbed NAME is three network namespaces: NAME-s, the server host
# (198.18.0.1), NAME-c, the client host (198.18.0.2), and NAME-w, the wire
# between them: a bridge that each host's veth link joins. With a delay, the
# server host's link leaves that bridge for a bridge of its own with a tap
# device A; vde_switch (a hub) serves A, and wirefilter connects the hub to a
# second tap device B on the main bridge, holding every frame back by the
# delay in both directions. So a one-way delay of D ms gives a round trip of
# 2 D ms.
#
# The hosts' links segment every datagram in software before it leaves
# (gso_max_segs 1): a server sending with UDP segmentation offload then puts
# the same single datagrams on the wire as one that sends them one by one,
# and the wire's counters and losses see each datagram rather than one
# 64 KiB super-packet.
#
# The wire namespace counts what each host sends and drops with the asked
# probability (nftables, bridge family, on the frames leaving for the other
# host, after the delay); a bottleneck is a token-bucket queue (tbf) on the
# way from the server: a rate and a queue of a number of frames, before the
# delay, so no frame waiting out the delay counts against it.
#
# Everything made here is written down in $BENCH_STATE (namespaces in
# "netns", processes in "pids") as it is made, so that cleanup_all can end
# and remove it whatever happened. Needs: BENCH_STATE set to a directory,
# UNIX_BUFFERS_LIB to the path of bench/unix_buffers.cpp built.

SERVER_IP=198.18.0.1
CLIENT_IP=198.18.0.2
PREFIX_LEN=15  # 198.18.0.0/15, the range set aside for benchmarking

# Remembers a process this script started, so that it can be ended by PID,
# with its start time: a recorded PID whose process has ended and whose
# number came back for another process is then left alone.
note_pid() {
    local started
    started=$(start_time "$1") && echo "$1 $started" >>"$BENCH_STATE/pids"
    return 0
}

# Field 22 of /proc/PID/stat (after the command name, which may hold blanks).
start_time() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    local fields
    read -r -a fields <<<"${stat##*) }"
    echo "${fields[19]}"
}

# Whether PID is still the process recorded with start time STARTED.
same_process() { [ "$(start_time "$1" 2>/dev/null)" = "$2" ]; }

# Ends a process by PID, and then every process it started (a TFTP server's
# children, for one). Only PIDs this script recorded are given here.
end_process_tree() {
    [ -d "/proc/$1" ] || return 0
    # The whole tree is listed first: a child whose parent has ended belongs
    # to another parent and would no longer be found.
    local all
    all="$1 $(descendants "$1")"
    # shellcheck disable=SC2086
    kill $all 2>/dev/null || true
}

descendants() {
    local child
    for child in $(child_pids "$1"); do
        echo "$child"
        descendants "$child"
    done
}

# The direct children of a process, from /proc: field 4 of stat is the
# parent's PID; the command name in field 2 may hold blanks, so everything up
# to its closing parenthesis is cut off first.
child_pids() {
    local parent=$1
    awk -v parent="$parent" '{
        line = $0
        sub(/^.*\) /, "", line)
        split(line, f, " ")
        if (f[2] == parent) { n = split(FILENAME, p, "/"); print p[3] }
    }' /proc/[0-9]*/stat 2>/dev/null || true
}

# Ends every recorded process and everything it started, and removes every
# recorded namespace. The processes are stopped first, each tree top down
# and again until no new process turns up, so that none of them can start
# another (a cell's next run, say) between being listed and being killed;
# then they are all killed.
cleanup_all() {
    local pid started name round child found=" " more
    if [ -f "$BENCH_STATE/pids" ]; then
        for ((round = 0; round < 5; ++round)); do
            more=0
            while read -r pid started; do
                same_process "$pid" "$started" || continue
                for child in "$pid" $(descendants "$pid"); do
                    case "$found" in *" $child "*) continue ;; esac
                    kill -STOP "$child" 2>/dev/null || true
                    found+="$child "
                    more=1
                done
            done <"$BENCH_STATE/pids"
            [ "$more" -eq 0 ] && break
        done
        for child in $found; do
            kill -KILL "$child" 2>/dev/null || true
        done
        : >"$BENCH_STATE/pids"
    fi
    if [ -f "$BENCH_STATE/netns" ]; then
        while read -r name; do
            ip netns del "$name" 2>/dev/null || true
        done <"$BENCH_STATE/netns"
        : >"$BENCH_STATE/netns"
    fi
}

new_netns() {
    echo "$1" >>"$BENCH_STATE/netns"
    ip netns add "$1"
    ip -n "$1" link set lo up
}

# Waits until a file exists and is not empty, for at most $2 seconds.
wait_for_file() {
    local path=$1 deadline=$((SECONDS + $2))
    while [ ! -s "$path" ]; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}

mac_of() { ip netns exec "$1" cat "/sys/class/net/$2/address"; }

# testbed_up NAME DELAY_MS DIR: builds testbed NAME; DIR holds its logs and
# sockets. Prints nothing; fails when a step fails.
testbed_up() {
    local name=$1 delay=$2 dir=$3
    local s=$name-s c=$name-c w=$name-w
    new_netns "$w"
    new_netns "$s"
    new_netns "$c"
    ip -n "$w" link add br0 type bridge
    ip -n "$w" link set br0 up
    ip -n "$w" link add vs type veth peer name eth0 netns "$s"
    ip -n "$w" link add vc type veth peer name eth0 netns "$c"
    ip -n "$w" link set vs master br0 up
    ip -n "$w" link set vc master br0 up
    ip -n "$s" addr add "$SERVER_IP/$PREFIX_LEN" dev eth0
    ip -n "$c" addr add "$CLIENT_IP/$PREFIX_LEN" dev eth0
    ip -n "$s" link set eth0 gso_max_segs 1 up
    ip -n "$c" link set eth0 gso_max_segs 1 up
    # Fixed neighbours: no ARP traffic in the counters, none lost to the
    # loss rules or held back by the delay.
    ip -n "$s" neigh replace "$CLIENT_IP" lladdr "$(mac_of "$c" eth0)" dev eth0 nud permanent
    ip -n "$c" neigh replace "$SERVER_IP" lladdr "$(mac_of "$s" eth0)" dev eth0 nud permanent
    # Multicast (uftp's announcements may use it) goes out on the link.
    ip -n "$c" route add 224.0.0.0/4 dev eth0
    ip -n "$s" route add 224.0.0.0/4 dev eth0
    if [ "$delay" -gt 0 ]; then
        add_delay "$w" "$delay" "$dir"
    fi
    wait_for_link "$c" "$SERVER_IP" 10
}

# The delay element on the server host's link (see the top of this file).
add_delay() {
    local w=$1 delay=$2 dir=$3
    ip -n "$w" tuntap add dev ta mode tap
    ip -n "$w" tuntap add dev tb mode tap
    ip -n "$w" link add brs type bridge
    ip -n "$w" link set brs up
    ip -n "$w" link set vs nomaster
    ip -n "$w" link set vs master brs
    # A tap's queue towards its reader holds 500 frames by default: a burst
    # at the server's full speed would overflow it while vde_switch reads.
    ip -n "$w" link set ta txqueuelen 10000
    ip -n "$w" link set tb txqueuelen 10000
    ip -n "$w" link set ta master brs up
    ip -n "$w" link set tb master br0 up
    # vde_switch and wirefilter pass frames over Unix datagram sockets, whose
    # queues hold 10 datagrams by default: a burst of a thousand frames would
    # mostly be dropped inside the delay element itself.
    ip netns exec "$w" sysctl -q -w net.unix.max_dgram_qlen=4096
    # Their frames pass over Unix datagram sockets too, whose buffers
    # (about ninety frames) are enlarged by the library UNIX_BUFFERS_LIB.
    LD_PRELOAD=$UNIX_BUFFERS_LIB ip netns exec "$w" vde_switch --daemon --hub --tap ta --sock "$dir/hub" --pidfile "$dir/hub.pid" \
        </dev/null >"$dir/vde_switch.log" 2>&1
    wait_for_file "$dir/hub.pid" 10 || { echo "vde_switch did not start" >&2; return 1; }
    note_pid "$(cat "$dir/hub.pid")"
    # wirefilter reads commands from its standard input and ends at its end,
    # so a sleep that never ends feeds it. The two are joined by a named pipe
    # rather than "|" so that each one's PID is known and can be ended. Jitter
    # of 1 ms around the delay; wirefilter keeps the frames in order.
    mkfifo "$dir/wirefilter.in"
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    LD_PRELOAD=$UNIX_BUFFERS_LIB ip netns exec "$w" setsid -f sh -c '
        sleep infinity >"$1" &
        echo $! >"$2"
        echo $$ >"$3"
        exec wirefilter -v "$4:tap://tb" -d "$5+1" <"$1"' \
        sh "$dir/wirefilter.in" "$dir/sleep.pid" "$dir/wirefilter.pid" "$dir/hub" "$delay" \
        </dev/null >"$dir/wirefilter.log" 2>&1
    wait_for_file "$dir/wirefilter.pid" 10 || { echo "wirefilter did not start" >&2; return 1; }
    wait_for_file "$dir/sleep.pid" 10 || { echo "wirefilter's input did not start" >&2; return 1; }
    note_pid "$(cat "$dir/wirefilter.pid")"
    note_pid "$(cat "$dir/sleep.pid")"
}

# Waits until NS reaches ADDRESS by ping, for at most SECONDS seconds.
wait_for_link() {
    local ns=$1 address=$2 deadline=$((SECONDS + $3))
    until ip netns exec "$ns" ping -c 1 -W 1 -q "$address" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] || { echo "no link to $address from $ns" >&2; return 1; }
    done
}

# The average round trip from the client host to the server host, in ms.
measure_rtt() {
    ip netns exec "$1-c" ping -c 10 -i 0.1 -q "$SERVER_IP" \
        | awk -F'/' '/^rtt/ { printf "%.2f\n", $5 }'
}

# testbed_down NAME DIR: ends the processes of testbed NAME (their PID
# files in DIR) and removes its namespaces.
testbed_down() {
    local name=$1 dir=$2 pid
    for pid in "$dir"/*.pid; do
        [ -f "$pid" ] && end_process_tree "$(cat "$pid")"
    done
    ip netns del "$name-s" 2>/dev/null || true
    ip netns del "$name-c" 2>/dev/null || true
    ip netns del "$name-w" 2>/dev/null || true
}

# set_loss NAME PERCENT FROM_SERVER FROM_CLIENT: counts every datagram each
# host sends to the other and drops each one with probability PERCENT % on
# its way out of the wire. FROM_SERVER and FROM_CLIENT select the traffic of
# each direction, in nft syntax: "udp sport 60019" and "udp dport 60019" for
# ours, "ip protocol udp" twice for the peers.
set_loss() {
    local name=$1 percent=$2 from_server=$3 from_client=$4 drop_s="" drop_c=""
    if [ "$percent" -gt 0 ]; then
        drop_c="oifname \"vc\" ip saddr $SERVER_IP ip daddr $CLIENT_IP $from_server numgen random mod 100 < $percent counter name lost drop"
        drop_s="oifname \"vs\" ip saddr $CLIENT_IP ip daddr $SERVER_IP $from_client numgen random mod 100 < $percent counter name lost drop"
    fi
    ip netns exec "$name-w" nft -f - <<EOF
table bridge bench
delete table bridge bench
table bridge bench {
    counter from_server {}
    counter from_client {}
    counter lost {}
    chain forward {
        type filter hook forward priority 0; policy accept;
        iifname "vs" ip saddr $SERVER_IP ip daddr $CLIENT_IP $from_server counter name from_server
        iifname "vc" ip saddr $CLIENT_IP ip daddr $SERVER_IP $from_client counter name from_client
        $drop_c
        $drop_s
    }
}
EOF
}

reset_counters() {
    ip netns exec "$1-w" nft reset counters table bridge bench >/dev/null
}

# Datagrams and bytes that both hosts sent, as "datagrams bytes" (the
# bridge counts each frame's IP packet, without the link header).
read_counters() {
    { ip netns exec "$1-w" nft list counter bridge bench from_server; ip netns exec "$1-w" nft list counter bridge bench from_client; } \
        | awk '/packets/ { for (i = 1; i < NF; ++i) { if ($i == "packets") p += $(i + 1); if ($i == "bytes") b += $(i + 1) } }
               END { print p + 0, b + 0 }'
}

# Datagrams the server host sent since the counters were reset.
server_datagrams() {
    ip netns exec "$1-w" nft list counter bridge bench from_server \
        | awk '/packets/ { for (i = 1; i < NF; ++i) if ($i == "packets") print $(i + 1) }'
}

# set_bottleneck NAME RATE_KBIT FRAMES: the link from the server carries at
# most RATE_KBIT kbit/s and queues at most FRAMES full chunk frames (1070
# bytes each: 14 of Ethernet, 20 of IP, 8 of UDP, 1028 of datagram); what
# does not fit is dropped. The bucket holds under three frames, so the rate
# holds from one frame to the next. The queue sits next to the server,
# before the delay element: frames that wirefilter holds back and releases
# in clumps (its jitter, or vde's process waiting for a core) must not
# count against it. Its device is the tap into the delay element, or the
# port to the client on a testbed without delay.
FRAME_BYTES=1070
bottleneck_device() {
    if ip -n "$1-w" link show ta >/dev/null 2>&1; then echo ta; else echo vc; fi
}

set_bottleneck() {
    local name=$1 rate=$2 frames=$3
    ip netns exec "$name-w" tc qdisc replace dev "$(bottleneck_device "$name")" root tbf rate "${rate}kbit" burst 3000 \
        limit $((frames * FRAME_BYTES))
}

# set_host_shaper NAME RATE_KBIT: a token bucket on the server host's own
# link with a queue (4 MB) that holds any answer: the server's sends wait
# instead of being dropped.
set_host_shaper() {
    ip netns exec "$1-s" tc qdisc replace dev eth0 root tbf rate "${2}kbit" burst 3000 limit 4000000
}

# Frames the bottleneck has dropped since it was set.
bottleneck_drops() {
    ip netns exec "$1-w" tc -s qdisc show dev "$(bottleneck_device "$1")" \
        | awk '/dropped/ { for (i = 1; i < NF; ++i) if ($i == "(dropped") { v = $(i + 1); sub(/,$/, "", v); print v; exit } }'
}

# start_capture NAME FILE: records the arrival time of every datagram from
# the server's port on the client host (headers and chunk number only), in
# the background, its PID in FILE.pid; returns once it listens.
start_capture() {
    local name=$1 file=$2
    ip netns exec "$name-c" tcpdump -i eth0 -n -s 46 -U -w "$file" "udp and src host $SERVER_IP and src port 60019" \
        </dev/null >/dev/null 2>"$file.log" &
    echo $! >"$file.pid"
    note_pid "$!"
    local deadline=$((SECONDS + 10))
    until grep -q 'listening on' "$file.log" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || { echo "tcpdump did not start: $(cat "$file.log")" >&2; return 1; }
        sleep 0.02
    done
}

# stop_capture FILE: ends the capture started for FILE once it is written.
stop_capture() {
    local pid
    pid=$(cat "$1.pid")
    kill -INT "$pid" 2>/dev/null || true
    local deadline=$((SECONDS + 5))
    while [ -d "/proc/$pid" ] && [ $SECONDS -lt $deadline ]; do sleep 0.02; done
    rm -f "$1.pid"
}
