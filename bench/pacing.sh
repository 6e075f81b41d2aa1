#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# on_exit runs only through a trap:
# shellcheck disable=SC2317
# Benchmark cells "pacing": the server's own rate learning (SEND_RATE_KBIT=
# auto) and its paced answers to many requesters at once, on the testbed of
# bench/testbed.sh (10 ms one-way delay on the server host's link, its link
# cutting offloaded runs into datagrams), side by side with the unpaced
# default server (and a fixed rate where one applies) in the same run:
#
#   bottleneck  behind 100/20/5 Mbit/s with a 50- and a 200-frame queue:
#               per run a fresh server, a first transfer and a second from
#               the same host right after
#   loss        an ideal link with independent loss 0/1/10/30/50 %, one
#               server for all runs of a cell (it keeps what it learned);
#               at the end a transfer without loss shows the rate the server
#               kept for the host
#   mixed       10 % loss on top of a 20 Mbit/s, 50-frame bottleneck, a
#               fresh server each run
#   sixteen     16 client hosts, each behind its own 20 Mbit/s, 50-frame
#               link, all started at once against a fresh server; and one of
#               them alone against a fresh server, for the time alone
#   memory      the server's peak memory with its tables full
#
#   bash bench/pacing.sh OUTDIR           every cell (1 s clients)
#   bash bench/pacing.sh --smoke OUTDIR   one short cell of each kind, auto
#                                         (and the fixed rate with sixteen) only
#   PACING_CELLS=REGEX ...                only the cells whose "kind program
#                                         loss rate queue" matches
#   PACING_RUNS=N ...                     at most N runs a cell
#
# Writes into OUTDIR, each with a header line:
#   pacing_runs.tsv     one line per transfer (a client's, for sixteen)
#   pacing_answers.tsv  one line per answer the server sent (bench/answers.py,
#                       from a capture of the server's link in the wire)
#   pacing_model.tsv    the loss model's distribution for the loss cells
#   pacing_memory.tsv   the server's peak memory after requests from more
#                       hosts than it keeps rates for
# Runs as root; removes everything it made, also on INT or TERM; ends only
# processes it started.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
mode=full
if [ "${1:-}" = --smoke ]; then
    mode=smoke
    shift
fi
if [ $# -ne 1 ]; then
    echo "usage: bash bench/pacing.sh [--smoke] OUTDIR" >&2
    exit 2
fi
outdir=$1
if [ "$(id -u)" -ne 0 ]; then
    echo "bench/pacing.sh needs root: it makes network namespaces, qdiscs, taps and nftables rules" >&2
    exit 1
fi

# ---------------------------------------------------------------- settings
DELAY=10                    # one-way, ms: a 20 ms round trip
BOTTLENECKS=("100000 50" "100000 200" "20000 50" "20000 200" "5000 50" "5000 200")
LOSSES=(0 1 10 30 50)
BOTTLENECK_RUNS=10
LOSS_RUNS=20
MIXED_RUNS=20
SIXTEEN_RUNS=5
SIXTEEN_CLIENTS=16
SIXTEEN_RATE=20000
SIXTEEN_QUEUE=50
FIXED_RATE=18000            # the fixed-rate server beside auto with sixteen
OUR_LIMIT=300               # seconds; a transfer still going then failed
parallel=6                  # testbeds side by side (the machine may be shared)
COMPARED=(unpaced)          # the servers beside auto (and the fixed rate, with sixteen)
if [ "$mode" = smoke ]; then
    COMPARED=()
    BOTTLENECKS=("100000 200")
    LOSSES=(10)
    BOTTLENECK_RUNS=1
    LOSS_RUNS=2
    MIXED_RUNS=1
    SIXTEEN_RUNS=1
    SIXTEEN_CLIENTS=4
    OUR_LIMIT=60
    parallel=4
fi
if [ -n "${PACING_RUNS:-}" ]; then
    for var in BOTTLENECK_RUNS LOSS_RUNS MIXED_RUNS SIXTEEN_RUNS; do
        [ "${!var}" -gt "$PACING_RUNS" ] && printf -v "$var" '%s' "$PACING_RUNS"
    done
fi
SERVER_PORT=60019

BENCH_STATE=$(mktemp -d)
export BENCH_STATE
work=$BENCH_STATE/work
mkdir -p "$work" "$outdir"
outdir=$(cd "$outdir" && pwd)

# shellcheck source-path=SCRIPTDIR source=testbed.sh disable=SC1091
. "$here/testbed.sh"

on_exit() {
    local status=$?
    trap - EXIT INT TERM
    set +e
    exec 2>/dev/null
    cleanup_all
    rm -rf "$BENCH_STATE"
    exit "$status"
}
trap on_exit EXIT
trap 'exit 130' INT TERM

fail() { echo "bench/pacing.sh: $*" >&2; exit 1; }

# ---------------------------------------------------------------- builds
build_dir() { echo "$root/build/pacing-$1"; }

# build NAME "TARGET..." CMAKE_ARGS...
build() {
    local name=$1 targets=$2
    shift 2
    cmake -S "$root" -B "$(build_dir "$name")" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DSERVER_ADDRESS="$SERVER_IP" -DQUIET_PERIOD_SECONDS=1 "$@" >"$work/cmake-$name.log" 2>&1 \
        || { cat "$work/cmake-$name.log" >&2; fail "configuring build/pacing-$name failed"; }
    # shellcheck disable=SC2086 # the targets are words
    cmake --build "$(build_dir "$name")" -j 4 --target $targets >>"$work/cmake-$name.log" 2>&1 \
        || { tail -n 20 "$work/cmake-$name.log" >&2; fail "building build/pacing-$name failed"; }
}

build_programs() {
    build unpaced "server client"
    build auto server -DSEND_RATE_KBIT=auto
    build "paced-$FIXED_RATE" server -DSEND_RATE_KBIT="$FIXED_RATE"
    # The delay element's socket buffers and the loss model, without the
    # CPU benchmarks' library.
    c++ -std=c++17 -O2 -shared -fPIC -o "$work/libunix_buffers.so" "$here/unix_buffers.cpp" -ldl \
        || fail "cannot build bench/unix_buffers.cpp"
    c++ -std=c++17 -O2 -o "$work/loss_model" "$here/loss_model.cpp" || fail "cannot build bench/loss_model.cpp"
    UNIX_BUFFERS_LIB=$work/libunix_buffers.so
    export UNIX_BUFFERS_LIB
}

server_binary() {
    case "$1" in
        unpaced) echo "$(build_dir unpaced)/server" ;;
        auto) echo "$(build_dir auto)/server" ;;
        paced-*) echo "$(build_dir "$1")/server" ;;
    esac
}

# ---------------------------------------------------------------- processes
start_server() {
    local ns=$1 dir=$2 binary=$3
    (cd "$dir" && exec ip netns exec "$ns" "$binary") </dev/null >"$dir/server.out" 2>"$dir/server.err" &
    server_pid=$!
    note_pid "$server_pid"
    local deadline=$((SECONDS + 10))
    until grep -q '^SETUP: Bind Completed' "$dir/server.out" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || fail "the server did not start: $(cat "$dir/server.err")"
        sleep 0.05
    done
}

stop_server() {
    end_process_tree "$server_pid"
    local deadline=$((SECONDS + 5))
    while [ -d "/proc/$server_pid" ] && [ $SECONDS -lt $deadline ]; do sleep 0.02; done
}

# start_wire_capture NS DEVICE FILE: every datagram to and from the server's
# port on DEVICE, headers and chunk number only.
start_wire_capture() {
    local ns=$1 device=$2 file=$3
    ip netns exec "$ns" tcpdump -i "$device" -n -s 46 -B 32768 -U -w "$file" "udp port $SERVER_PORT" \
        </dev/null >/dev/null 2>"$file.log" &
    echo $! >"$file.pid"
    note_pid "$!"
    local deadline=$((SECONDS + 10))
    until grep -q 'listening on' "$file.log" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || fail "tcpdump did not start: $(cat "$file.log")"
        sleep 0.02
    done
}

# stop_capture from testbed.sh, then: did the kernel drop any of it?
stop_wire_capture() {
    stop_capture "$1"
    local dropped
    dropped=$(sed -n 's/^\([0-9]*\) packets* dropped by kernel.*/\1/p' "$1.log")
    [ "${dropped:-0}" -eq 0 ] || echo "capture $1: $dropped packets dropped by the kernel" >&2
    capture_drops=${dropped:-0}
}

# client_run NS DIR BINARY: one client in DIR; writes DIR/result: "status
# start end" (seconds since the epoch).
client_run() {
    local ns=$1 dir=$2 binary=$3 start end status=0
    rm -rf "$dir"
    mkdir -p "$dir"
    start=$EPOCHREALTIME
    (cd "$dir" && exec timeout "$OUR_LIMIT" ip netns exec "$ns" "$binary") </dev/null >"$dir/out" 2>"$dir/err" \
        || status=$?
    end=$EPOCHREALTIME
    echo "$status $start $end" >"$dir/result"
}

# Prints "ok rounds wall_s" of a finished client run in DIR.
client_figures() {
    local dir=$1 status start end ok=0 rounds
    read -r status start end <"$dir/result"
    [ "$status" -eq 0 ] && cmp -s "$dir/received_ugbits.txt" "$work/ugbits.txt" && ok=1
    rounds=$(grep -c '^No messages received for ' "$dir/out" || true)
    echo "$ok $rounds $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')"
}

join_tab() {
    local IFS=$'\t'
    echo "$*"
}

# answers_of CAPTURE LABEL: the answers of a capture, with LABEL, appended
# to this cell's answers file.
answers_of() {
    python3 "$here/answers.py" "$1" "$SERVER_IP" "$2" | tail -n +2 >>"$cell_answers"
}

# ---------------------------------------------------------------- one-client cells
# A testbed with one client host; the capture on the wire's port to the
# server host (vs): what the server sent, before the delay and bottleneck,
# and the requests as they reach it.
#
# one_client_cell KIND PROGRAM LOSS RATE QUEUE RUNS ID
one_client_cell() {
    local kind=$1 program=$2 loss=$3 rate=$4 queue=$5 runs=$6 id=$7
    local name=pc$$-$id dir=$work/$id r transfer
    mkdir -p "$dir/srv"
    cp "$work/ugbits.txt" "$dir/srv/ugbits.txt"
    cell_answers=$work/answers/$id.tsv
    testbed_up "$name" "$DELAY" "$dir"
    set_loss "$name" "$loss" "udp sport $SERVER_PORT" "udp dport $SERVER_PORT"
    [ "$rate" != - ] && set_bottleneck "$name" "$rate" "$queue"
    local binary transfers=1
    binary=$(server_binary "$program")
    [ "$kind" = bottleneck ] && [ "$program" = auto ] && transfers=2
    # The loss cells keep one server: what it learned from one run is what
    # the next one starts from.
    [ "$kind" = loss ] && start_server "$name-s" "$dir/srv" "$binary"
    for r in $(seq 1 "$runs"); do
        [ "$kind" = loss ] || start_server "$name-s" "$dir/srv" "$binary"
        for transfer in $(seq 1 "$transfers"); do
            local label drops_before drops_after
            label=$(join_tab "$kind" "$program" "$loss" "$rate" "$queue" "$r" "$transfer" 1)
            drops_before=0
            [ "$rate" != - ] && drops_before=$(bottleneck_drops "$name")
            start_wire_capture "$name-w" vs "$dir/capture.pcap"
            client_run "$name-c" "$dir/run" "$(build_dir unpaced)/client"
            stop_wire_capture "$dir/capture.pcap"
            drops_after=0
            [ "$rate" != - ] && drops_after=$(bottleneck_drops "$name")
            answers_of "$dir/capture.pcap" "$label"
            join_tab "$label" "$(client_figures "$dir/run" | tr ' ' '\t')" \
                "$(( ${drops_after:-0} - ${drops_before:-0} ))" "$capture_drops" >>"$work/runs/$id.tsv"
        done
        [ "$kind" = loss ] || stop_server
    done
    if [ "$kind" = loss ]; then
        # The rate the server kept for this host: a transfer without loss,
        # whose first answer goes at it.
        set_loss "$name" 0 "udp sport $SERVER_PORT" "udp dport $SERVER_PORT"
        local label
        label=$(join_tab end "$program" "$loss" "$rate" "$queue" 1 1 1)
        start_wire_capture "$name-w" vs "$dir/capture.pcap"
        client_run "$name-c" "$dir/run" "$(build_dir unpaced)/client"
        stop_wire_capture "$dir/capture.pcap"
        answers_of "$dir/capture.pcap" "$label"
        join_tab "$label" "$(client_figures "$dir/run" | tr ' ' '\t')" 0 "$capture_drops" >>"$work/runs/$id.tsv"
        stop_server
    fi
    testbed_down "$name" "$dir"
}

# ---------------------------------------------------------------- sixteen
# CLIENTS client hosts NAME-c1.. (198.18.1.K) on the wire's bridge, each
# port vcK; the server host with the delay element as in testbed_up. Each
# client's bottleneck is a class of its own in a hierarchical token bucket
# on the tap into the delay element (RATE kbit/s, a drop-tail queue of
# QUEUE frames): like set_bottleneck, before the delay.
client_ip() { echo "198.18.1.$1"; }

many_clients_up() {
    local name=$1 dir=$2 clients=$3 rate=$4 queue=$5
    local s=$name-s w=$name-w k c
    new_netns "$w"
    new_netns "$s"
    ip -n "$w" link add br0 type bridge
    ip -n "$w" link set br0 up
    ip -n "$w" link add vs type veth peer name eth0 netns "$s"
    ip -n "$w" link set vs master br0 up
    ip -n "$s" addr add "$SERVER_IP/$PREFIX_LEN" dev eth0
    ip -n "$s" link set eth0 gso_max_segs 1 up
    for ((k = 1; k <= clients; ++k)); do
        c=$name-c$k
        new_netns "$c"
        ip -n "$w" link add "vc$k" type veth peer name eth0 netns "$c"
        ip -n "$w" link set "vc$k" master br0 up
        ip -n "$c" addr add "$(client_ip "$k")/$PREFIX_LEN" dev eth0
        ip -n "$c" link set eth0 gso_max_segs 1 up
        ip -n "$s" neigh replace "$(client_ip "$k")" lladdr "$(mac_of "$c" eth0)" dev eth0 nud permanent
        ip -n "$c" neigh replace "$SERVER_IP" lladdr "$(mac_of "$s" eth0)" dev eth0 nud permanent
    done
    add_delay "$w" "$DELAY" "$dir"
    ip netns exec "$w" tc qdisc replace dev ta root handle 1: htb default 999
    ip netns exec "$w" tc class add dev ta parent 1: classid 1:999 htb rate 10gbit
    for ((k = 1; k <= clients; ++k)); do
        ip netns exec "$w" tc class add dev ta parent 1: classid "1:$k" htb rate "${rate}kbit" ceil "${rate}kbit" \
            burst 3000 cburst 3000
        ip netns exec "$w" tc qdisc add dev ta parent "1:$k" bfifo limit $((queue * FRAME_BYTES))
        ip netns exec "$w" tc filter add dev ta parent 1: protocol ip u32 match ip dst "$(client_ip "$k")/32" \
            flowid "1:$k"
    done
    for ((k = 1; k <= clients; ++k)); do
        wait_for_link "$name-c$k" "$SERVER_IP" 10
    done
}

# Frames the clients' bottlenecks dropped, all together, so far.
many_clients_drops() {
    ip netns exec "$1-w" tc -s class show dev ta \
        | awk '/dropped/ { for (i = 1; i < NF; ++i) if ($i == "(dropped") { v = $(i + 1); sub(/,$/, "", v); n += v } }
               END { print n + 0 }'
}

# sixteen_cell PROGRAM RUNS ID
sixteen_cell() {
    local program=$1 runs=$2 id=$3
    local name=pc$$-$id dir=$work/$id r k binary
    mkdir -p "$dir/srv"
    cp "$work/ugbits.txt" "$dir/srv/ugbits.txt"
    cell_answers=$work/answers/$id.tsv
    many_clients_up "$name" "$dir" "$SIXTEEN_CLIENTS" "$SIXTEEN_RATE" "$SIXTEEN_QUEUE"
    binary=$(server_binary "$program")
    for r in $(seq 1 "$runs"); do
        local label drops_before drops_after
        # One client alone against a fresh server.
        start_server "$name-s" "$dir/srv" "$binary"
        label=$(join_tab sixteen "$program" 0 "$SIXTEEN_RATE" "$SIXTEEN_QUEUE" "$r" alone 1)
        drops_before=$(many_clients_drops "$name")
        start_wire_capture "$name-w" vs "$dir/capture.pcap"
        client_run "$name-c1" "$dir/alone" "$(build_dir unpaced)/client"
        stop_wire_capture "$dir/capture.pcap"
        drops_after=$(many_clients_drops "$name")
        stop_server
        answers_of "$dir/capture.pcap" "$label"
        join_tab "$label" "$(client_figures "$dir/alone" | tr ' ' '\t')" $((drops_after - drops_before)) \
            "$capture_drops" >>"$work/runs/$id.tsv"
        # All of them at once against a fresh server; each client's time
        # from the common start.
        start_server "$name-s" "$dir/srv" "$binary"
        drops_before=$(many_clients_drops "$name")
        start_wire_capture "$name-w" vs "$dir/capture.pcap"
        local pids=()
        for ((k = 1; k <= SIXTEEN_CLIENTS; ++k)); do
            client_run "$name-c$k" "$dir/c$k" "$(build_dir unpaced)/client" &
            pids+=("$!")
            note_pid "$!"
        done
        wait "${pids[@]}" || true
        stop_wire_capture "$dir/capture.pcap"
        drops_after=$(many_clients_drops "$name")
        stop_server
        answers_of "$dir/capture.pcap" "$(join_tab sixteen "$program" 0 "$SIXTEEN_RATE" "$SIXTEEN_QUEUE" "$r" all 0)"
        local first_start
        first_start=$(for ((k = 1; k <= SIXTEEN_CLIENTS; ++k)); do cut -d' ' -f2 "$dir/c$k/result"; done | sort -n | head -n 1)
        for ((k = 1; k <= SIXTEEN_CLIENTS; ++k)); do
            local status start end ok rounds
            read -r status start end <"$dir/c$k/result"
            read -r ok rounds _ <<<"$(client_figures "$dir/c$k")"
            join_tab sixteen "$program" 0 "$SIXTEEN_RATE" "$SIXTEEN_QUEUE" "$r" all "$k" "$ok" "$rounds" \
                "$(awk -v a="$first_start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')" \
                $((drops_after - drops_before)) "$capture_drops" >>"$work/runs/$id.tsv"
        done
    done
    testbed_down "$name" "$dir"
    local ns
    for ((k = 1; k <= SIXTEEN_CLIENTS; ++k)); do ns=$name-c$k; ip netns del "$ns" 2>/dev/null || true; done
}

# ---------------------------------------------------------------- memory
# memory_cell PROGRAM ID: the server's peak resident memory (VmHWM) after
# initial requests from MEMORY_HOSTS hosts, more than the table of learned
# rates holds, 1000 a second, each from an address of its own (a local route on the
# namespace's loopback lets a socket send from any of them); every answer
# table slot is taken on the way. One line to pacing_memory.tsv, with the
# requests the server served (a request its receive queue dropped teaches
# it no host).
MEMORY_HOSTS=5000
memory_cell() {
    local program=$1 id=$2
    local ns=pc$$-$id dir=$work/$id
    mkdir -p "$dir/srv"
    cp "$work/ugbits.txt" "$dir/srv/ugbits.txt"
    new_netns "$ns"
    ip -n "$ns" route add local 198.19.0.0/16 dev lo
    start_server "$ns" "$dir/srv" "$(server_binary "$program")"
    ip netns exec "$ns" python3 - "$MEMORY_HOSTS" <<'SEND' || fail "the memory cell's requests failed"
import socket, sys, time
hosts = int(sys.argv[1])
for i in range(hosts):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((f"198.19.{i // 250}.{1 + i % 250}", 0))
    s.sendto(b"INI", ("127.0.0.1", 60019))
    s.close()
    if i % 100 == 99:
        time.sleep(0.1)
time.sleep(5)
SEND
    printf '%s\t%d\t%d\t%s\t%s\n' "$program" "$MEMORY_HOSTS" "$(grep -c '^Initial Send Request Received' "$dir/srv/server.out")" \
        "$(awk '/^VmHWM:/ { print $2 }' "/proc/$server_pid/status")" \
        "$(awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status")" >>"$work/memory/$id.tsv"
    stop_server
    ip netns del "$ns"
}

# ---------------------------------------------------------------- the cells
cells=()
add_cell() {
    if [ -n "${PACING_CELLS:-}" ] && ! grep -Eq -- "$PACING_CELLS" <<<"$1 $2 $3 $4 $5"; then
        return 0
    fi
    cells+=("$*")
}

plan_cells() {
    local cell program loss
    for cell in "${BOTTLENECKS[@]}"; do
        for program in auto "${COMPARED[@]}"; do
            add_cell bottleneck "$program" 0 "${cell%% *}" "${cell##* }" "$BOTTLENECK_RUNS"
        done
    done
    for loss in "${LOSSES[@]}"; do
        for program in auto "${COMPARED[@]}"; do
            add_cell loss "$program" "$loss" - - "$LOSS_RUNS"
        done
    done
    for program in auto "${COMPARED[@]}"; do
        add_cell mixed "$program" 10 20000 50 "$MIXED_RUNS"
    done
    for program in auto "paced-$FIXED_RATE" "${COMPARED[@]}"; do
        add_cell memory "$program" 0 - - 1
    done
    for program in auto "paced-$FIXED_RATE" "${COMPARED[@]}"; do
        add_cell sixteen "$program" 0 "$SIXTEEN_RATE" "$SIXTEEN_QUEUE" "$SIXTEEN_RUNS"
    done
}

# run_one KIND PROGRAM LOSS RATE QUEUE RUNS ID
run_one() {
    case "$1" in
        sixteen) sixteen_cell "$2" "$6" "$7" ;;
        memory) memory_cell "$2" "$7" ;;
        *) one_client_cell "$@" ;;
    esac
}

reap_cell() {
    local done_pid status=0
    wait -n -p done_pid "${!running[@]}" || status=$?
    [ -n "${done_pid:-}" ] || return 0
    if [ "$status" -ne 0 ]; then
        echo "bench/pacing.sh: cell ${running[$done_pid]} failed (status $status):" >&2
        tail -n 5 "$work/cell-${running[$done_pid]}.log" >&2
        failed=$((failed + 1))
    fi
    unset "running[$done_pid]"
}

RUNS_HEADER="kind	program	loss_pct	rate_kbit	queue_frames	run	transfer	client	ok	rounds	wall_s	bottleneck_drops	capture_drops"
ANSWERS_HEADER="kind	program	loss_pct	rate_kbit	queue_frames	run	transfer	client	requester	start_s	end_s	datagrams	first_chunk	last_chunk	kbit	request	current	superseded"

main() {
    command -v tcpdump >/dev/null || fail "tcpdump is missing (Debian package tcpdump)"
    command -v wirefilter >/dev/null || fail "wirefilter is missing (Debian package vde2)"
    python3 "$here/answers.py" --check || fail "bench/answers.py miscounts a made-up capture"
    echo "== pacing: building"
    build_programs
    head -c "$((1024 * 1024))" /dev/urandom >"$work/ugbits.txt"
    mkdir -p "$work/runs" "$work/answers" "$work/memory"
    "$work/loss_model" --distribution "${LOSSES[@]}" >"$outdir/pacing_model.tsv"
    plan_cells
    echo "== pacing: ${#cells[@]} testbeds, $parallel at a time"
    local id=0 cell
    failed=0
    declare -A running=()
    for cell in "${cells[@]}"; do
        id=$((id + 1))
        echo "cell $id of ${#cells[@]}: $cell"
        # shellcheck disable=SC2086 # the cell's fields are the arguments
        (run_one $cell "$id" >"$work/cell-$id.log" 2>&1) &
        note_pid $!
        running[$!]=$id
        while [ ${#running[@]} -ge "$parallel" ]; do reap_cell; done
    done
    while [ ${#running[@]} -gt 0 ]; do reap_cell; done
    { echo "$RUNS_HEADER"; cat "$work"/runs/*.tsv 2>/dev/null || true; } >"$outdir/pacing_runs.tsv"
    { echo "$ANSWERS_HEADER"; cat "$work"/answers/*.tsv 2>/dev/null || true; } >"$outdir/pacing_answers.tsv"
    { printf 'program\thosts\tserved\tpeak_kb\trss_kb\n'; cat "$work"/memory/*.tsv 2>/dev/null || true; } >"$outdir/pacing_memory.tsv"
    local bad
    bad=$(awk -F'\t' 'NR > 1 && $9 != 1 { n++ } END { print n + 0 }' "$outdir/pacing_runs.tsv")
    echo "pacing: raw data in $outdir/pacing_runs.tsv and pacing_answers.tsv"
    [ "$failed" -eq 0 ] || fail "$failed cells failed"
    [ "$bad" -eq 0 ] || fail "$bad transfers did not arrive intact"
    return 0
}

{ main; exit; }
