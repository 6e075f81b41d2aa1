#!/usr/bin/env bash
# The benchmark: rounds, wall time, datagrams and bytes of real transfers on
# a two-host testbed with loss and delay, held against the loss model and
# against three other UDP file-transfer programs; self-inflicted loss on
# loopback; CPU per answer and per received datagram; peak memory. Writes
# bench/results/results.md, bench/results/plot.png and bench/results/runs.tsv
# and prints each target with its figure and PASS or MISS.
#
#   bash bench/run.sh           the full benchmark (about 15 minutes here)
#   bash bench/run.sh --smoke   one cell, two runs, a short CPU benchmark,
#                               no peers; results in a temporary directory
#
# Runs as root (namespaces, nftables, taps). Exits non-zero when a transfer
# of ours fails or a tool is missing; the targets themselves are reported,
# not enforced.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
mode=full
case "${1:-}" in
    "") ;;
    --smoke) mode=smoke ;;
    *) echo "usage: bash bench/run.sh [--smoke]" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    echo "bench/run.sh needs root: it makes network namespaces, taps and nftables rules" >&2
    exit 1
fi

# ---------------------------------------------------------------- settings
LOSSES=(0 1 10 30 50)
DELAYS=(0 10)             # one-way delay in ms, on the server host's link
WALL_LOSSES=(0 1 10)      # cells measured with the 5 s build as well
PEERS=(tftp-hpa atftp uftp)
ROUND_RUNS_LOW=20         # runs per cell at loss up to 10 %
ROUND_RUNS_HIGH=10        # above
WALL_RUNS=5               # runs per cell of the 5 s build
PEER_RUNS=3
PEER_LIMIT=120            # seconds; a peer run still going then did not finish
OUR_LIMIT=300             # seconds; a run of ours still going then failed
LOOPBACK_RUNS=20
CPU_MIN_TIME=1
CPU_REPETITIONS=10
# Independent testbeds run side by side: the transfers mostly wait (quiet
# periods, timeouts), so a few at a time leave the CPU idle enough.
parallel=$(( $(nproc) / 2 ))
[ "$parallel" -gt 8 ] && parallel=8
[ "$parallel" -lt 1 ] && parallel=1
if [ "$mode" = smoke ]; then
    LOSSES=(10); DELAYS=(10); WALL_LOSSES=(); PEERS=()
    ROUND_RUNS_LOW=2; ROUND_RUNS_HIGH=2; LOOPBACK_RUNS=2
    CPU_MIN_TIME=0.2; CPU_REPETITIONS=2
fi

BENCH_STATE=$(mktemp -d)
export BENCH_STATE
work=$BENCH_STATE/work
mkdir -p "$work"
chmod 755 "$BENCH_STATE" "$work"   # in.tftpd serves as user nobody
if [ "$mode" = smoke ]; then
    results=$BENCH_STATE/results
else
    results=$here/results
fi
mkdir -p "$results"

# shellcheck source-path=SCRIPTDIR source=testbed.sh
. "$here/testbed.sh"

made_policy=""
on_exit() {
    local status=$?
    trap - EXIT INT TERM
    # Clean up as far as possible, whatever fails on the way.
    set +e
    cleanup_all
    [ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d
    rm -rf "$BENCH_STATE"
    exit "$status"
}
trap on_exit EXIT
trap 'exit 130' INT TERM
trap 'echo "bench: a command failed at line $LINENO of bench/run.sh" >&2' ERR

fail() { echo "bench: $*" >&2; exit 1; }
# The cells' own output goes to log files; their progress lines come here.
exec 3>&1

# ---------------------------------------------------------------- packages
install_packages() {
    # shellcheck source-path=SCRIPTDIR source=../scripts/packages.sh
    . "$root/scripts/packages.sh"
    local packages=("${BUILD_PACKAGES[@]}" nftables vde2 gnuplot-nox libbenchmark-dev iproute2 iputils-ping)
    # The peers. tftpd-hpa and atftpd exclude each other in Debian, so
    # in.tftpd (tftpd-hpa) serves both TFTP clients.
    [ ${#PEERS[@]} -gt 0 ] && packages+=(tftpd-hpa tftp-hpa atftp uftp)
    # Installing tftpd-hpa or uftp would start their system services: a
    # policy that forbids service starts, for the time of the install.
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        made_policy=yes
    fi
    ensure_packages "${packages[@]}"
    if [ -n "$made_policy" ]; then
        rm -f /usr/sbin/policy-rc.d
        made_policy=""
    fi
    local tool
    for tool in cmake nft vde_switch wirefilter gnuplot ping ip ss timeout setsid; do
        command -v "$tool" >/dev/null || fail "$tool is missing after the install"
    done
    if [ ${#PEERS[@]} -gt 0 ]; then
        for tool in in.tftpd tftp atftp uftp uftpd; do
            command -v "$tool" >/dev/null || fail "$tool is missing after the install"
        done
    fi
    check_port_69
}

# Nothing of the system's may serve TFTP here: a service started by a
# package install is stopped (only the two this script may have caused).
check_port_69() {
    if ss -Hlun 'sport = :69' | grep -q .; then
        local service
        for service in tftpd-hpa atftpd; do
            if [ -x "/etc/init.d/$service" ]; then
                "/etc/init.d/$service" stop >/dev/null 2>&1 || true
            fi
        done
        ss -Hlun 'sport = :69' | grep -q . && fail "something listens on UDP port 69 of this host"
    fi
    return 0
}

# ---------------------------------------------------------------- builds
build_dir() { echo "$root/build/bench-$1"; }

build_programs() {
    local jobs
    jobs=$(nproc)
    # The testbed's clients send to the server host, with each quiet period.
    local q
    for q in 1 5; do
        cmake -S "$root" -B "$(build_dir q$q)" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
            -DSERVER_ADDRESS="$SERVER_IP" -DQUIET_PERIOD_SECONDS=$q >/dev/null
        cmake --build "$(build_dir q$q)" -j "$jobs" >/dev/null
    done
    # Loopback client (1 s quiet period), the server, the model, the CPU
    # benchmarks and the testbed's socket-buffer library.
    cmake -S "$root" -B "$(build_dir loop)" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DBUILD_BENCHMARKS=ON -DQUIET_PERIOD_SECONDS=1 >/dev/null
    cmake --build "$(build_dir loop)" -j "$jobs" >/dev/null
    UNIX_BUFFERS_LIB=$(build_dir loop)/bench/libunix_buffers.so
    export UNIX_BUFFERS_LIB
}

# ---------------------------------------------------------------- one run of ours
# Parses a finished client run in DIR: prints "rounds first_answer_arrivals".
parse_client_output() {
    awk '/^No messages received for / { rounds++ }
         /^Total missing chunks: / && first == "" { first = $4; sub(/,$/, "", first) }
         END { print rounds + 0, (first == "" ? 1024 : 1024 - first) }' "$1/out"
}

# Runs a command (its arguments) in directory DIR.
in_dir() {
    cd "$1" && shift && exec "$@"
}

# Runs a command in the background, records its PID and waits for it:
# a run interrupted with the whole script is then ended too (the time limit's
# own process group keeps signals sent to the script's group from reaching
# it). Returns the command's status.
run_recorded() {
    "$@" &
    local pid=$!
    note_pid "$pid"
    local status=0
    wait "$pid" || status=$?
    return "$status"
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# Starts our server in namespace NS, serving DIR/ugbits.txt, and waits until
# it is bound. Prints its PID.
start_our_server() {
    local ns=$1 dir=$2 binary
    binary=$(build_dir q5)/server
    (cd "$dir" && exec ip netns exec "$ns" "$binary") </dev/null >"$dir/server.out" 2>"$dir/server.err" &
    local pid=$!
    note_pid "$pid"
    local deadline=$((SECONDS + 10))
    until grep -q '^SETUP: Bind Completed' "$dir/server.out" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || fail "the server did not start: $(cat "$dir/server.err")"
        sleep 0.05
    done
    echo "$pid"
}

# run_our_client NS CLIENT_BINARY DIR DATA: one transfer; prints
# "ok rounds arrivals wall_seconds" (ok is 1 for a byte-exact file, exit 0).
run_our_client() {
    local ns=$1 binary=$2 dir=$3 data=$4 start end status=0
    rm -rf "$dir"
    mkdir -p "$dir"
    start=$(now)
    run_recorded in_dir "$dir" timeout "$OUR_LIMIT" ip netns exec "$ns" "$binary" </dev/null >"$dir/out" 2>"$dir/err" \
        || status=$?
    end=$(now)
    local ok=0
    [ "$status" -eq 0 ] && cmp -s "$dir/received_ugbits.txt" "$data" && ok=1
    echo "$ok $(parse_client_output "$dir") $(elapsed "$start" "$end")"
}

# ---------------------------------------------------------------- peers
# Waits until something in namespace NS listens on UDP port PORT.
wait_for_udp_port() {
    local ns=$1 port=$2 deadline=$((SECONDS + 10))
    until ip netns exec "$ns" ss -Hlun "sport = :$port" | grep -q .; do
        [ $SECONDS -lt $deadline ] || fail "nothing listens on UDP port $port in $ns"
        sleep 0.05
    done
}

# Starts the serving side of PEER for testbed NAME; prints its PID.
start_peer_server() {
    local peer=$1 name=$2 dir=$3 pid
    case "$peer" in
        tftp-hpa | atftp)
            # in.tftpd in the foreground, listening itself (no inetd, no
            # service), chrooted to the directory holding the file.
            ip netns exec "$name-s" in.tftpd --foreground --listen --address "$SERVER_IP:69" --secure "$dir/srv" \
                </dev/null >"$dir/peer-server.log" 2>&1 &
            pid=$!
            note_pid "$pid"
            wait_for_udp_port "$name-s" 69
            ;;
        uftp)
            # The receiving daemon, in the foreground (-d), on the client host.
            mkdir -p "$dir/recv"
            ip netns exec "$name-c" uftpd -d -q -D "$dir/recv" </dev/null >"$dir/peer-server.log" 2>&1 &
            pid=$!
            note_pid "$pid"
            wait_for_udp_port "$name-c" 1044
            ;;
    esac
    echo "$pid"
}

# run_peer PEER NAME DIR DATA SERVER_PID: one transfer; prints
# "ok - - wall_seconds" (rounds and first-answer figures do not apply).
run_peer() {
    local peer=$1 name=$2 dir=$3 data=$4 server_pid=$5 start end status=0 got
    local run_dir=$dir/run
    rm -rf "$run_dir" "$dir/recv/"*
    mkdir -p "$run_dir"
    start=$(now)
    case "$peer" in
        tftp-hpa)
            got=$run_dir/ugbits.txt
            run_recorded in_dir "$run_dir" timeout "$PEER_LIMIT" ip netns exec "$name-c" \
                tftp -m binary "$SERVER_IP" -c get ugbits.txt </dev/null >"$run_dir/out" 2>&1 || status=$?
            ;;
        atftp)
            got=$run_dir/ugbits.txt
            run_recorded in_dir "$run_dir" timeout "$PEER_LIMIT" ip netns exec "$name-c" \
                atftp --option "blksize 1024" --get --remote-file ugbits.txt --local-file ugbits.txt "$SERVER_IP" \
                </dev/null >"$run_dir/out" 2>&1 || status=$?
            ;;
        uftp)
            # Unicast, no encryption, a fixed 100 Mbit/s, and round-trip
            # timing that starts at 50 ms (default 0.5 s) with a floor of
            # 10 ms, so that the announcement and completion phases take a
            # few round trips, not seconds.
            got=$dir/recv/ugbits.txt
            run_recorded in_dir "$dir/srv" timeout "$PEER_LIMIT" ip netns exec "$name-s" \
                uftp -M "$CLIENT_IP" -Y none -R 100000 -r 0.05:0.01:1.0 -x 1 ugbits.txt \
                </dev/null >"$run_dir/out" 2>&1 || status=$?
            ;;
    esac
    end=$(now)
    local ok=0
    if [ "$status" -eq 0 ]; then
        # uftpd may still be closing the file when the sender ends.
        local deadline=$((SECONDS + 5))
        until cmp -s "$got" "$data"; do
            [ $SECONDS -lt $deadline ] || break
            sleep 0.05
        done
        cmp -s "$got" "$data" && ok=1
    fi
    # Whatever the server side still does for this run (a TFTP server
    # process retrying for a client that is gone) ends before the next run.
    local child
    for child in $(child_pids "$server_pid"); do
        end_process_tree "$child"
    done
    echo "$ok - - $(elapsed "$start" "$end")"
}

# ---------------------------------------------------------------- one cell
# run_cell KIND DELAY LOSS RUNS ID: builds testbed ID, runs KIND (q1, q5 or
# a peer) RUNS times at that loss and delay, appends one line per run to
# $work/cells/ID.tsv:
#   kind delay loss rtt_ms run ok rounds arrivals wall datagrams bytes
run_cell() {
    local kind=$1 delay=$2 loss=$3 runs=$4 id=$5
    local name=ub$$-$id dir=$work/$id
    mkdir -p "$dir/srv"
    chmod 755 "$dir" "$dir/srv"
    cp "$work/ugbits.txt" "$dir/srv/ugbits.txt"
    chmod 644 "$dir/srv/ugbits.txt"
    testbed_up "$name" "$delay" "$dir"
    local rtt
    rtt=$(measure_rtt "$name")
    echo "cell $id: $kind, one-way delay $delay ms, loss $loss %: round trip $rtt ms" >&3
    local server_pid line dnf=0 r
    case "$kind" in
        q1 | q5)
            set_loss "$name" "$loss" "udp dport $SERVER_PORT" "udp sport $SERVER_PORT"
            server_pid=$(start_our_server "$name-s" "$dir/srv")
            ;;
        *)
            set_loss "$name" "$loss" "meta l4proto udp" "meta l4proto udp"
            server_pid=$(start_peer_server "$kind" "$name" "$dir")
            ;;
    esac
    for r in $(seq 1 "$runs"); do
        reset_counters "$name"
        case "$kind" in
            q1 | q5) line=$(run_our_client "$name-c" "$(build_dir "$kind")/client" "$dir/run" "$work/ugbits.txt") ;;
            *) line=$(run_peer "$kind" "$name" "$dir" "$work/ugbits.txt" "$server_pid") ;;
        esac
        echo "$kind $delay $loss $rtt $r $line $(read_counters "$name")" >>"$work/cells/$id.tsv"
        # A peer that has not finished twice cannot have a finished median
        # of three: the rest of its runs would only cost time.
        if [ "${line%% *}" = 0 ] && [ "$kind" != q1 ] && [ "$kind" != q5 ]; then
            dnf=$((dnf + 1))
            [ $dnf -ge 2 ] && break
        fi
    done
    end_process_tree "$server_pid"
    testbed_down "$name" "$dir"
}

testbed_down() {
    local name=$1 dir=$2 pid
    while read -r pid; do
        end_process_tree "$pid"
    done < <(cat "$dir"/*.pid 2>/dev/null)
    ip netns del "$name-s" 2>/dev/null || true
    ip netns del "$name-c" 2>/dev/null || true
    ip netns del "$name-w" 2>/dev/null || true
}

SERVER_PORT=60019

# Runs every cell, $parallel testbeds at a time, longest first.
run_cells() {
    mkdir -p "$work/cells"
    local cells=() peer delay loss
    for peer in "${PEERS[@]}"; do
        for delay in "${DELAYS[@]}"; do
            for loss in "${LOSSES[@]}"; do cells+=("$peer $delay $loss $PEER_RUNS"); done
        done
    done
    for delay in "${DELAYS[@]}"; do
        for loss in "${LOSSES[@]}"; do
            local runs=$ROUND_RUNS_LOW
            [ "$loss" -gt 10 ] && runs=$ROUND_RUNS_HIGH
            cells+=("q1 $delay $loss $runs")
        done
        for loss in "${WALL_LOSSES[@]}"; do cells+=("q5 $delay $loss $WALL_RUNS"); done
    done
    local id=0 cell running=()
    for cell in "${cells[@]}"; do
        id=$((id + 1))
        # shellcheck disable=SC2086
        (run_cell $cell "$id" >"$work/cell-$id.log" 2>&1) &
        note_pid $!
        running+=($!)
        if [ ${#running[@]} -ge "$parallel" ]; then
            wait -n || fail "a benchmark cell failed: $(tail -n 5 "$work"/cell-*.log)"
            local still=() p
            for p in "${running[@]}"; do
                if [ -d "/proc/$p" ]; then still+=("$p"); fi
            done
            running=("${still[@]}")
        fi
    done
    local p
    for p in "${running[@]}"; do
        wait "$p" || fail "a benchmark cell failed: $(tail -n 5 "$work"/cell-*.log)"
    done
    # By program, delay, loss and run.
    sort -k1,1 -k2,2n -k3,3n -k5,5n "$work"/cells/*.tsv >"$work/runs.tsv"
}

# ---------------------------------------------------------------- loopback
# run_loopback LABEL RUNS: transfers on the loopback of a namespace of its
# own, with the 1 s client; appends "label run ok rounds arrivals wall" to
# $work/loopback.tsv and the peak resident memory seen (kB) to
# $work/memory.tsv.
run_loopback() {
    local label=$1 runs=$2 ns=ub$$-lo dir=$work/lo r
    if [ ! -d "$dir" ]; then
        mkdir -p "$dir/srv"
        cp "$work/ugbits.txt" "$dir/srv/"
        new_netns "$ns"
        (cd "$dir/srv" && exec ip netns exec "$ns" "$(build_dir loop)/server") </dev/null \
            >"$dir/srv/server.out" 2>"$dir/srv/server.err" &
        echo $! >"$dir/server.pid"
        note_pid "$(cat "$dir/server.pid")"
        local deadline=$((SECONDS + 10))
        until grep -q '^SETUP: Bind Completed' "$dir/srv/server.out" 2>/dev/null; do
            [ $SECONDS -lt $deadline ] || fail "the loopback server did not start"
            sleep 0.05
        done
    fi
    for r in $(seq 1 "$runs"); do
        local run_dir=$dir/run status=0 start end
        rm -rf "$run_dir"
        mkdir -p "$run_dir"
        start=$(now)
        (cd "$run_dir" && exec timeout "$OUR_LIMIT" ip netns exec "$ns" "$(build_dir loop)/client") </dev/null \
            >"$run_dir/out" 2>"$run_dir/err" &
        local timeout_pid=$! client_pid="" hwm=0 value
        note_pid "$timeout_pid"
        # The client is timeout's child; its peak resident memory is read
        # from /proc until it ends (its last step, writing the file, adds
        # nothing to it).
        while [ -d "/proc/$timeout_pid" ]; do
            [ -n "$client_pid" ] || client_pid=$(child_pids "$timeout_pid")
            if [ -n "$client_pid" ]; then
                value=$(awk '/^VmHWM:/ { print $2 }' "/proc/$client_pid/status" 2>/dev/null || true)
                [ -n "$value" ] && hwm=$value
            fi
            sleep 0.02
        done
        wait "$timeout_pid" || status=$?
        end=$(now)
        local ok=0
        [ "$status" -eq 0 ] && cmp -s "$run_dir/received_ugbits.txt" "$work/ugbits.txt" && ok=1
        echo "$label $r $ok $(parse_client_output "$run_dir") $(elapsed "$start" "$end")" >>"$work/loopback.tsv"
        echo "client $hwm" >>"$work/memory.tsv"
    done
    echo "server $(awk '/^VmHWM:/ { print $2 }' "/proc/$(cat "$dir/server.pid")/status")" >>"$work/memory.tsv"
}

# Keeps every core busy with bounded loops (ended by PID afterwards).
start_busy_loops() {
    local i cores
    cores=$(nproc)
    : >"$work/busy.pids"
    for ((i = 0; i < cores; i++)); do
        timeout 900 sh -c 'while :; do :; done' &
        note_pid $!
        echo $! >>"$work/busy.pids"
    done
}

stop_busy_loops() {
    local pid
    while read -r pid; do
        end_process_tree "$pid"
    done <"$work/busy.pids"
}

# ---------------------------------------------------------------- figures
# Medians and the 95th percentile (nearest rank) per cell, from runs.tsv.
# Runs that did not finish count as infinitely long in the wall-time median
# ("dnf" when the median is one of them); the other figures are over the
# finished runs. Columns:
#   kind delay loss rtt runs finished rounds_median rounds_p95
#   arrivals_median wall_median datagrams_median bytes_median rounds_mean
summarize() {
    awk '
    function sort(a, n,    i, j, t) {
        for (i = 2; i <= n; ++i) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; --j) a[j + 1] = a[j]; a[j + 1] = t }
    }
    function median(a, n) {
        if (n == 0) return "-"
        sort(a, n)
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function mean(a, n,    i, t) {
        if (n == 0) return "-"
        for (i = 1; i <= n; ++i) t += a[i]
        return sprintf("%.2f", t / n)
    }
    function p95(a, n,    r) {
        if (n == 0) return "-"
        sort(a, n); r = int(0.95 * n); if (r < 0.95 * n) r++
        return a[r]
    }
    {
        key = $1 " " $2 " " $3
        if (!(key in runs)) { order[++cells] = key; rtt[key] = $4 }
        runs[key]++
        w = ++wn[key]; wall[key, w] = $6 == 1 ? $9 : 1e99
        if ($6 == 1) {
            f = ++done[key]
            rounds[key, f] = $7; arrivals[key, f] = $8; dg[key, f] = $10; by[key, f] = $11
            if ($7 == "-") counted[key] = 0; else counted[key] = f
        }
    }
    END {
        for (c = 1; c <= cells; ++c) {
            k = order[c]; n = done[k] + 0
            for (i = 1; i <= n; ++i) { a1[i] = rounds[k, i]; a2[i] = arrivals[k, i]; a3[i] = dg[k, i]; a4[i] = by[k, i] }
            for (i = 1; i <= wn[k]; ++i) a5[i] = wall[k, i]
            # Rounds and first-answer arrivals exist for our client only.
            m = counted[k] + 0
            rmean = mean(a1, m); rm = median(a1, m); rp = p95(a1, m); am = median(a2, m)
            dm = median(a3, n); bm = median(a4, n)
            wm = median(a5, wn[k]); if (wm != "-" && wm > 1e98) wm = "dnf"
            print k, rtt[k], runs[k], n, rm, rp, am, wm, dm, bm, rmean
        }
    }' "$1"
}

# field KIND DELAY LOSS COLUMN from the summary (or "-" when absent).
field() {
    awk -v k="$1 $2 $3" -v c="$4" '($1 " " $2 " " $3) == k { print $c; found = 1 } END { if (!found) print "-" }' \
        "$work/summary.tsv"
}
model_field() {  # LOSS COLUMN (loss_model's output)
    awk -v p="$1" -v c="$2" '$1 == p { print $c }' "$work/model.txt"
}
fmt_seconds() { case "$1" in -|dnf) echo "$1" ;; *) awk -v v="$1" 'BEGIN { printf "%.1f", v }' ;; esac; }
# A duration with its unit; "dnf" and "-" stand alone.
fmt_duration() { case "$1" in -|dnf) echo "$1" ;; *) echo "$(fmt_seconds "$1") s" ;; esac; }
fmt_number() { case "$1" in -) echo "-" ;; *) awk -v v="$1" 'BEGIN { printf "%.0f", v }' ;; esac; }

verdict() { if [ "$1" = 1 ]; then echo PASS; else echo MISS; fi; }

# Writes results.md and the plot's data; prints the targets.
write_results() {
    local md=$results/results.md
    local cpu_model kernel
    cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
    kernel=$(uname -r)
    local delay loss
    {
        echo "# Benchmark results"
        echo
        echo "$(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores, $cpu_model; Linux $kernel; mode: $mode;" \
            "up to $parallel testbeds side by side."
        echo
        echo "## Rounds on the testbed (client built with a 1 s quiet period)"
        echo
        echo "Model: every datagram lost independently with probability p; a lost request costs a round."
        echo "Datagrams and bytes: what both hosts sent (IP packets, nftables counters), median per run;"
        echo "\"model, ours\" adds the last chunk that our server resends with every retransmit request."
        echo "With 10 runs a cell's median rounds moves by a round or two between benchmarks at 30 % and 50 %;"
        echo "the mean beside it is steadier."
        echo
        echo "| one-way delay | RTT ms | loss % | runs | rounds median | p95 | mean | model median | model p95 | model mean | first answer arrived (median) | model mean | datagrams | model, ours | model, plain | bytes | wall s |"
        echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
        for delay in "${DELAYS[@]}"; do
            for loss in "${LOSSES[@]}"; do
                echo "| $delay ms | $(field q1 "$delay" "$loss" 4) | $loss | $(field q1 "$delay" "$loss" 5) |" \
                    "$(field q1 "$delay" "$loss" 7) | $(field q1 "$delay" "$loss" 8) | $(field q1 "$delay" "$loss" 13) |" \
                    "$(model_field "$loss" 3) | $(model_field "$loss" 4) | $(model_field "$loss" 2) |" \
                    "$(fmt_number "$(field q1 "$delay" "$loss" 9)") | $(model_field "$loss" 7) |" \
                    "$(fmt_number "$(field q1 "$delay" "$loss" 11)") | $(model_field "$loss" 6) | $(model_field "$loss" 5) |" \
                    "$(fmt_number "$(field q1 "$delay" "$loss" 12)") | $(fmt_seconds "$(field q1 "$delay" "$loss" 10)") |"
            done
        done
        echo
        echo "## Wall time, seconds (median; dnf: not finished within $PEER_LIMIT s)"
        echo
        echo "| one-way delay | loss % | ours, 5 s build | ours, 1 s build | tftp-hpa | atftp, blksize 1024 | uftp |"
        echo "|---|---|---|---|---|---|---|"
        for delay in "${DELAYS[@]}"; do
            for loss in "${LOSSES[@]}"; do
                echo "| $delay ms | $loss | $(fmt_seconds "$(field q5 "$delay" "$loss" 10)") |" \
                    "$(fmt_seconds "$(field q1 "$delay" "$loss" 10)") | $(fmt_seconds "$(field tftp-hpa "$delay" "$loss" 10)") |" \
                    "$(fmt_seconds "$(field atftp "$delay" "$loss" 10)") | $(fmt_seconds "$(field uftp "$delay" "$loss" 10)") |"
            done
        done
        echo
        echo "## Every cell: runs, finished, datagrams and bytes on the wire (medians of finished runs)"
        echo
        echo "| program | one-way delay | RTT ms | loss % | runs | finished | wall s | datagrams | bytes |"
        echo "|---|---|---|---|---|---|---|---|---|"
        awk '{ printf "| %s | %s ms | %s | %s | %s | %s | %s | %s | %s |\n", ($1 == "q1" ? "ours, 1 s" : $1 == "q5" ? "ours, 5 s" : $1), $2, $4, $3, $5, $6, ($10 == "dnf" || $10 == "-" ? $10 : sprintf("%.1f", $10)), ($11 == "-" ? "-" : sprintf("%.0f", $11)), ($12 == "-" ? "-" : sprintf("%.0f", $12)) }' \
            "$work/summary.tsv"
        echo
        echo "## Self-inflicted loss: loopback, $LOOPBACK_RUNS transfers each"
        echo
        echo "| machine | transfers | in one round | first answer arrived (min / median) |"
        echo "|---|---|---|---|"
        local label
        for label in idle busy; do
            awk -v l="$label" '$1 == l { n++; if ($4 == 1 && $3 == 1) one++; a[n] = $5 }
                END { for (i = 2; i <= n; ++i) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; --j) a[j + 1] = a[j]; a[j + 1] = t }
                      printf "| %s | %d | %d | %s / %s |\n", (l == "idle" ? "idle" : "every core busy"), n, one, a[1], (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2) }' \
                "$work/loopback.tsv"
        done
        echo
        echo "## CPU"
        echo
        if [ -f "$here/results/cpu_before.md" ]; then
            sed 's/^### /#### /' "$here/results/cpu_before.md"
            echo
        fi
        sed 's/^### /#### /' "$results/cpu_after.md"
        echo
        echo "## Peak resident memory (VmHWM)"
        echo
        echo "| program | peak | target |"
        echo "|---|---|---|"
        echo "| client | $client_hwm kB | 4096 kB |"
        echo "| server | $server_hwm kB | 2048 kB |"
        echo
        echo "## Targets"
        echo
        echo "| target | figure | result |"
        echo "|---|---|---|"
        cat "$work/targets.md"
    } >"$md"
}

# Decides each target from the figures; appends Markdown rows to
# $work/targets.md and prints each.
target() {  # TEXT FIGURE PASS(1/0/-)
    local result
    case "$3" in 1) result=PASS ;; 0) result=MISS ;; *) result="not measured" ;; esac
    echo "| $1 | $2 | $result |" >>"$work/targets.md"
    printf '%-12s %s: %s\n' "$result" "$1" "$2"
}

# Is a < b (numbers, "dnf" as infinite, "-" unknown)? Prints 1, 0 or -.
less_than() {
    case "$1:$2" in
        -:* | *:-) echo - ;;
        dnf:*) echo 0 ;;
        *:dnf) echo 1 ;;
        *) awk -v a="$1" -v b="$2" 'BEGIN { print (a < b) ? 1 : 0 }' ;;
    esac
}

decide_targets() {
    : >"$work/targets.md"
    echo
    echo "== targets"
    local idle busy ok
    idle=$(awk '$1 == "idle" && $3 == 1 && $4 == 1 { n++ } END { print n + 0 }' "$work/loopback.tsv")
    busy=$(awk '$1 == "busy" && $3 == 1 && $4 == 1 { n++ } END { print n + 0 }' "$work/loopback.tsv")
    ok=0; [ "$idle" -eq "$LOOPBACK_RUNS" ] && [ "$busy" -eq "$LOOPBACK_RUNS" ] && ok=1
    target "1. loopback, every transfer in one round" "idle $idle of $LOOPBACK_RUNS, every core busy $busy of $LOOPBACK_RUNS" $ok

    local delay loss misses="" measured median model
    for delay in "${DELAYS[@]}"; do
        for loss in "${LOSSES[@]}"; do
            median=$(field q1 "$delay" "$loss" 7)
            model=$(model_field "$loss" 3)
            [ "$(awk -v a="$median" -v b="$model" 'BEGIN { print (a <= b) ? 1 : 0 }')" = 1 ] \
                || misses+="${misses:+; }$delay ms $loss %: $median > $model"
            measured+="${measured:+; }$delay ms $loss %: $median (model $model)"
        done
    done
    ok=1; [ -n "$misses" ] && ok=0
    target "2. testbed, median rounds at most the model's in every cell" "${misses:-$measured}" $ok

    local figures="" result=1 any=0 ours peer r
    for loss in "${WALL_LOSSES[@]}"; do
        [ "$loss" -ge 1 ] || continue
        ours=$(field q5 10 "$loss" 10)
        for peer in tftp-hpa atftp; do
            r=$(less_than "$ours" "$(field "$peer" 10 "$loss" 10)")
            figures+="${figures:+; }$loss %: ours $(fmt_duration "$ours") vs $peer $(fmt_duration "$(field "$peer" 10 "$loss" 10)")"
            case "$r" in 1) any=1 ;; 0) result=0; any=1 ;; esac
        done
    done
    [ "$any" = 1 ] || result=-
    target "3. 5 s build, 10 ms one-way delay: faster than tftp-hpa and atftp at 1 % and above" "$figures" $result

    local ratio_ok
    ratio_ok=$(awk -v r="$cpu_ratio" 'BEGIN { print (r <= 1.5) ? 1 : 0 }')
    target "4. server CPU per full answer at most 1.5 x bare sendmmsg" "ratio $cpu_ratio" "$ratio_ok"

    ok=0; [ "$client_hwm" -le 4096 ] && [ "$server_hwm" -le 2048 ] && ok=1
    target "5. peak memory: client at most 4 MiB, server at most 2 MiB" "client $client_hwm kB, server $server_hwm kB" $ok

    local q1 uftp
    q1=$(field q1 10 10 10)
    uftp=$(field uftp 10 10 10)
    result=-
    if [ "$q1" != - ] && [ "$uftp" != - ]; then
        if [ "$uftp" = dnf ]; then result=1; elif [ "$q1" = dnf ]; then result=0
        else result=$(awk -v a="$q1" -v b="$uftp" 'BEGIN { print (a <= 3 * b) ? 1 : 0 }'); fi
    fi
    target "6. 1 s build, 10 % loss, 10 ms one-way delay: at most 3 x uftp's wall time" \
        "ours $(fmt_seconds "$q1") s, uftp $(fmt_seconds "$uftp") s" "$result"
}

# Figures as gnuplot reads them: not measured is NaN (left out), not
# finished is drawn at the run's time limit.
for_plot() {
    awk -v limit="$PEER_LIMIT" '{ for (i = 1; i <= NF; ++i) { if ($i == "-") $i = "NaN"; else if ($i == "dnf") $i = limit } print }'
}

# The plot: rounds against loss (ours at both delays, the model), and wall
# time against loss at each delay (ours with both builds, the peers).
write_plot() {
    local delay loss
    for loss in "${LOSSES[@]}"; do
        echo "$loss $(field q1 0 "$loss" 7) $(field q1 10 "$loss" 7) $(model_field "$loss" 3) $(model_field "$loss" 2)"
    done | for_plot >"$work/rounds.dat"
    for delay in 0 10; do
        for loss in "${LOSSES[@]}"; do
            echo "$loss $(field q5 "$delay" "$loss" 10) $(field q1 "$delay" "$loss" 10) $(field tftp-hpa "$delay" "$loss" 10)" \
                "$(field atftp "$delay" "$loss" 10) $(field uftp "$delay" "$loss" 10)"
        done | for_plot >"$work/wall-$delay.dat"
    done
    gnuplot -e "rounds='$work/rounds.dat'; wall0='$work/wall-0.dat'; wall10='$work/wall-10.dat'; out='$results/plot.png'; limit=$PEER_LIMIT; losses='${LOSSES[*]}'" \
        "$here/plot.gp" 2>"$work/gnuplot.log" || { cat "$work/gnuplot.log" >&2; fail "gnuplot failed"; }
}

# ---------------------------------------------------------------- main
main() {
    echo "== packages"
    install_packages
    echo "== building"
    build_programs
    head -c "$((1024 * 1024))" /dev/urandom >"$work/ugbits.txt"
    chmod 644 "$work/ugbits.txt"
    "$(build_dir loop)/bench/loss_model" "${LOSSES[@]}" >"$work/model.txt"

    echo "== loopback, machine idle ($LOOPBACK_RUNS transfers)"
    : >"$work/loopback.tsv"
    : >"$work/memory.tsv"
    run_loopback idle "$LOOPBACK_RUNS"
    echo "== loopback, every core busy ($LOOPBACK_RUNS transfers)"
    start_busy_loops
    run_loopback busy "$LOOPBACK_RUNS"
    stop_busy_loops
    client_hwm=$(awk '$1 == "client" && $2 > m { m = $2 } END { print m + 0 }' "$work/memory.tsv")
    server_hwm=$(awk '$1 == "server" && $2 > m { m = $2 } END { print m + 0 }' "$work/memory.tsv")

    echo "== CPU"
    bash "$here/cpu.sh" "$(build_dir loop)/bench/cpu_bench" "$results/cpu_after.md" \
        "CPU with batched sends (sendmmsg, 64 datagrams a call)" "$CPU_MIN_TIME" "$CPU_REPETITIONS" \
        >"$work/cpu.out"
    cat "$work/cpu.out"
    cpu_ratio=$(awk '$1 == "CPU_RATIO" { print $2 }' "$work/cpu.out")
    [ -n "$cpu_ratio" ] || fail "the CPU benchmark gave no figure"

    echo "== testbed cells ($parallel at a time)"
    run_cells
    summarize "$work/runs.tsv" >"$work/summary.tsv"
    cp "$work/runs.tsv" "$results/runs.tsv"

    decide_targets
    write_results
    write_plot
    echo
    echo "results: $results/results.md, $results/plot.png"

    # Every transfer of ours must have arrived byte for byte.
    local failed
    failed=$(awk '($1 == "q1" || $1 == "q5") && $6 != 1 { n++ } END { print n + 0 }' "$work/runs.tsv")
    failed=$((failed + $(awk '$3 != 1 { n++ } END { print n + 0 }' "$work/loopback.tsv")))
    [ "$failed" -eq 0 ] || fail "$failed transfers of ours did not arrive intact"
    check_port_69
    if [ "$mode" = smoke ]; then
        [ -s "$results/plot.png" ] || fail "no plot was written"
        echo "smoke: passed"
    fi
}

main
