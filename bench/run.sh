#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Many functions here run only through a trap, run_step or run_recorded:
# shellcheck disable=SC2317
# The benchmark's measurements. Runs real transfers on two-host testbeds
# (random loss and delay; bandwidth bottlenecks with finite queues), on
# loopback (idle and with every core busy), the CPU benchmark, the crowd
# benchmark when present and the pacing cells (bench/pacing.sh), and writes raw data only: every run, the loss
# model's figures and distribution, and the commit measured. bench/report.py
# renders results.md, the plot's data and the targets from such a data set;
# this script calls it at the end, and gnuplot for the plot.
#
#   bash bench/run.sh [OUTDIR]          the full benchmark (about 35 minutes
#                                       here); OUTDIR defaults to bench/results
#   bash bench/run.sh --smoke [OUTDIR]  one loss cell, one small bottleneck
#                                       cell, short CPU and crowd runs, and
#                                       the rendering of the committed sample
#                                       data set checked; OUTDIR defaults to a
#                                       temporary directory, removed at the end
#   BENCH_CELLS=REGEX bash bench/run.sh ...
#                                       only the testbed cells whose "program
#                                       delay loss rate queue" matches REGEX
#                                       (for trying a change)
#   BENCH_STEPS="loopback cells" bash bench/run.sh ...
#                                       only these of the steps loopback,
#                                       cpu, crowd, pacing and cells (all by
#                                       default), for a side-by-side trial
#                                       in a directory of its own
#
# Runs as root (namespaces, nftables, qdiscs, taps). Exits non-zero when a
# transfer of ours fails, a step fails or a tool is missing; the targets
# themselves are reported, not enforced.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
mode=full
data=""
case "${1:-}" in
    --smoke) mode=smoke; data=${2:-} ;;
    -*) echo "usage: bash bench/run.sh [--smoke] [OUTDIR]" >&2; exit 2 ;;
    *) data=${1:-} ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    echo "bench/run.sh needs root: it makes network namespaces, qdiscs, taps and nftables rules" >&2
    exit 1
fi

# ---------------------------------------------------------------- settings
LOSSES=(0 1 10 30 50)
DELAYS=(0 10)             # one-way delay in ms, on the server host's link
WALL_LOSSES=(0 1 10)      # loss cells measured with the 5 s build as well
PEERS=(tftp-hpa atftp uftp)
RUNS_LOW_LOSS=20          # runs of the 1 s build per loss cell up to 10 %
RUNS_HIGH_LOSS=40         # above: the mean is held against the model
WALL_RUNS=5               # runs of the 5 s build per loss cell
PEER_RUNS=3
# Bottleneck cells: "rate_kbit queue_frames", all at BOTTLENECK_DELAY.
BOTTLENECKS=("100000 50" "100000 200" "20000 50" "20000 200" "5000 50" "5000 200")
BOTTLENECK_DELAY=10
PACE_PERCENT=90           # paced builds, the host shaper and uftp: this share of the bottleneck
OUR_BOTTLENECK_RUNS=10
# ours-1s-ae*: the client built with CLIENT_DECISION=answer-end (its quiet
# period, the fallback, 1 s) against the unpaced, the paced and the auto
# server.
BOTTLENECK_PROGRAMS=(ours-5s ours-1s ours-5s-paced ours-1s-paced ours-1s-shaped ours-1s-ae ours-1s-ae-paced
    ours-1s-ae-auto tftp-hpa atftp uftp)
PEER_LIMIT=120            # seconds; a peer run still going then did not finish
OUR_LIMIT=300             # seconds; a run of ours still going then failed
LOOPBACK_RUNS=20
PART_RUNS=10              # a cell of ours runs in parts of at most this many runs,
SLOW_PART_RUNS=2          # the 5 s build unpaced behind a bottleneck in parts of this many
# Independent testbeds run side by side: the transfers mostly wait (quiet
# periods, timeouts, the bottleneck), so most cores stay idle.
parallel=$(( $(nproc) * 2 / 3 ))
[ "$parallel" -gt 10 ] && parallel=10
[ "$parallel" -lt 1 ] && parallel=1
if [ "$mode" = smoke ]; then
    LOSSES=(10); DELAYS=(10); WALL_LOSSES=(); PEERS=()
    RUNS_LOW_LOSS=2; RUNS_HIGH_LOSS=2; LOOPBACK_RUNS=2
    BOTTLENECKS=("20000 50"); OUR_BOTTLENECK_RUNS=2
    BOTTLENECK_PROGRAMS=(ours-1s-paced ours-1s-shaped ours-1s-ae-paced)
    parallel=3
fi
SERVER_PORT=60019

BENCH_STATE=$(mktemp -d)
export BENCH_STATE
work=$BENCH_STATE/work
mkdir -p "$work"
chmod 755 "$BENCH_STATE" "$work"   # the TFTP servers serve as user nobody
keep_data=yes
if [ -z "$data" ]; then
    if [ "$mode" = smoke ]; then
        data=$BENCH_STATE/data
        keep_data=""
    else
        data=$here/results
    fi
fi
mkdir -p "$data"
data=$(cd "$data" && pwd)

# shellcheck source-path=SCRIPTDIR source=testbed.sh disable=SC1091
. "$here/testbed.sh"

made_policy=""
on_exit() {
    local status=$?
    trap - EXIT INT TERM
    # Clean up as far as possible, whatever fails on the way (and without
    # the shell's notices of the jobs it kills).
    set +e
    exec 2>/dev/null
    cleanup_all
    [ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d
    rm -rf "$BENCH_STATE"
    exit "$status"
}
trap on_exit EXIT
trap 'exit 130' INT TERM
trap 'echo "bench: a command failed at line $LINENO of bench/run.sh" >&2' ERR

fail() { echo "bench: $*" >&2; exit 1; }
# Steps whose failure is reported at the end, after everything else ran.
failed_steps=()

# ---------------------------------------------------------------- packages
atftpd_dir() { echo "$root/build/bench-atftpd"; }

install_packages() {
    # shellcheck source-path=SCRIPTDIR source=../scripts/packages.sh disable=SC1091
    . "$root/scripts/packages.sh"
    local packages=("${BUILD_PACKAGES[@]}" nftables vde2 gnuplot-nox libbenchmark-dev iproute2 iputils-ping tcpdump python3)
    # The peers: in.tftpd (tftpd-hpa) serves the tftp-hpa client, atftpd
    # the atftp client. The two servers exclude each other in Debian, so
    # atftpd is unpacked into the build tree rather than installed.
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
    for tool in cmake nft tc vde_switch wirefilter gnuplot ping ip ss timeout setsid tcpdump python3; do
        command -v "$tool" >/dev/null || fail "$tool is missing after the install"
    done
    if [ ${#PEERS[@]} -gt 0 ]; then
        for tool in in.tftpd tftp atftp uftp uftpd; do
            command -v "$tool" >/dev/null || fail "$tool is missing after the install"
        done
        if [ ! -x "$(atftpd_dir)/usr/sbin/atftpd" ]; then
            mkdir -p "$(atftpd_dir)"
            (cd "$(atftpd_dir)" && apt-get download -q atftpd >/dev/null 2>&1 && dpkg -x atftpd_*.deb .) \
                || fail "cannot download and unpack atftpd"
        fi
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
        if ss -Hlun 'sport = :69' | grep -q .; then fail "something listens on UDP port 69 of this host"; fi
    fi
    return 0
}

# ---------------------------------------------------------------- builds
build_dir() { echo "$root/build/bench-$1"; }

# configure_and_build NAME TARGET CMAKE_ARGS...
configure_and_build() {
    local name=$1 target=$2
    shift 2
    cmake -S "$root" -B "$(build_dir "$name")" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >"$work/cmake-$name.log" 2>&1 \
        || { cat "$work/cmake-$name.log" >&2; fail "cannot configure the $name build"; }
    cmake --build "$(build_dir "$name")" -j 4 ${target:+--target "$target"} >>"$work/cmake-$name.log" 2>&1 \
        || { tail -n 20 "$work/cmake-$name.log" >&2; fail "cannot build the $name build"; }
}

# The rates the paced server builds need: PACE_PERCENT of each bottleneck.
paced_rate() { echo $(( $1 * PACE_PERCENT / 100 )); }

build_programs() {
    # The testbed's clients send to the server host, with each quiet period.
    configure_and_build q1 "" -DSERVER_ADDRESS="$SERVER_IP" -DQUIET_PERIOD_SECONDS=1
    configure_and_build q5 "" -DSERVER_ADDRESS="$SERVER_IP" -DQUIET_PERIOD_SECONDS=5
    # The client that decides at an answer's end, and the server that
    # learns its rate.
    configure_and_build ae client -DSERVER_ADDRESS="$SERVER_IP" -DQUIET_PERIOD_SECONDS=1 -DCLIENT_DECISION=answer-end
    configure_and_build auto server -DSEND_RATE_KBIT=auto
    # Paced servers, one for each bottleneck rate.
    local cell rate
    for cell in "${BOTTLENECKS[@]}"; do
        rate=$(paced_rate "${cell%% *}")
        configure_and_build "paced-$rate" server -DSEND_RATE_KBIT="$rate"
    done
    # Loopback client (1 s quiet period), the model, the CPU benchmarks and
    # the testbed's socket-buffer library.
    configure_and_build loop "" -DBUILD_BENCHMARKS=ON -DQUIET_PERIOD_SECONDS=1
    configure_and_build loop-ae client -DQUIET_PERIOD_SECONDS=1 -DCLIENT_DECISION=answer-end
    UNIX_BUFFERS_LIB=$(build_dir loop)/bench/libunix_buffers.so
    export UNIX_BUFFERS_LIB
}

# ---------------------------------------------------------------- one run of ours
# Prints "rounds first_answer_arrivals" of a finished client run in DIR.
# A round ends with a decision: a quiet period, or with the answer-end
# client also an answer's end, every chunk in or a failed receive.
parse_client_output() {
    awk '/^(No messages received for |Answer ended after chunk 1024|All 1024 chunks received|Receive failed)/ { rounds++ }
         /^Total missing chunks: / && first == "" { first = $4; sub(/,$/, "", first) }
         END { print rounds + 0, (first == "" ? 1024 : 1024 - first) }' "$1/out"
}

# Runs a command in the background, records its PID and waits for it: a run
# interrupted with the whole script is then ended too. Returns its status.
run_recorded() {
    "$@" &
    local pid=$!
    note_pid "$pid"
    local status=0
    wait "$pid" || status=$?
    return "$status"
}

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# Each line read, prefixed with the time it arrived (seconds since the
# epoch, microseconds), for the quiet periods' lateness.
stamp_lines() {
    local line
    while IFS= read -r line; do
        printf '%s %s\n' "$EPOCHREALTIME" "$line"
    done
}

# client_pipeline DIR NS BINARY: our client in DIR, its status lines
# time-stamped as they arrive on a pipe into DIR/out.stamped.
client_pipeline() {
    cd "$1" || return 1
    timeout "$OUR_LIMIT" ip netns exec "$2" "$3" </dev/null 2>err | stamp_lines >out.stamped
    return "${PIPESTATUS[0]}"
}

# server_binary PROGRAM RATE_KBIT: the server a program of ours runs.
server_binary() {
    case "$1" in
        *-paced) echo "$(build_dir "paced-$(paced_rate "$2")")/server" ;;
        *-auto) echo "$(build_dir auto)/server" ;;
        *) echo "$(build_dir q1)/server" ;;
    esac
}

client_binary() {
    case "$1" in
        ours-1s-ae*) echo "$(build_dir ae)/client" ;;
        ours-1s*) echo "$(build_dir q1)/client" ;;
        ours-5s*) echo "$(build_dir q5)/client" ;;
    esac
}

quiet_seconds() { case "$1" in ours-1s*) echo 1 ;; *) echo 5 ;; esac; }

# Starts our server BINARY in namespace NS, serving DIR/ugbits.txt, and
# waits until it is bound. Prints its PID.
start_our_server() {
    local ns=$1 dir=$2 binary=$3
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

# run_our_client NAME PROGRAM DIR DATA LATENESS_FILE LATENESS_KEY: one
# transfer on testbed NAME; prints "ok rounds arrivals wall_seconds" (ok is
# 1 for a byte-exact file and exit 0) and appends the lateness of each quiet
# period, prefixed by LATENESS_KEY, to LATENESS_FILE.
run_our_client() {
    local name=$1 program=$2 dir=$3 expected=$4 lateness=$5 key=$6 start end status=0
    rm -rf "$dir"
    mkdir -p "$dir"
    start_capture "$name" "$dir/capture.pcap"
    start=$(now)
    run_recorded client_pipeline "$dir" "$name-c" "$(client_binary "$program")" || status=$?
    end=$(now)
    stop_capture "$dir/capture.pcap"
    cut -d' ' -f2- "$dir/out.stamped" >"$dir/out"
    local ok=0
    [ "$status" -eq 0 ] && cmp -s "$dir/received_ugbits.txt" "$expected" && ok=1
    # The answer-end client's quiet period follows its last request where
    # that came after its last chunk, which the lateness does not know.
    case "$program" in
        *-ae*) : >>"$lateness" ;;
        *) python3 "$here/report.py" --lateness "$dir/capture.pcap" "$dir/out.stamped" "$(quiet_seconds "$program")" \
            | sed "s/^/$key\t/" >>"$lateness" ;;
    esac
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
        tftp-hpa)
            # in.tftpd in the foreground, listening itself (no inetd, no
            # service), chrooted to the directory holding the file.
            ip netns exec "$name-s" in.tftpd --foreground --listen --address "$SERVER_IP:69" --secure "$dir/srv" \
                </dev/null >"$dir/peer-server.log" 2>&1 &
            pid=$!
            ;;
        atftp)
            # atftpd in the foreground, with the window size option.
            ip netns exec "$name-s" "$(atftpd_dir)/usr/sbin/atftpd" --daemon --no-fork --bind-address "$SERVER_IP" \
                --port 69 --user nobody --group nogroup --logfile /dev/null "$dir/srv" \
                </dev/null >"$dir/peer-server.log" 2>&1 &
            pid=$!
            ;;
        uftp)
            # The receiving daemon, in the foreground (-d), on the client host.
            mkdir -p "$dir/recv"
            ip netns exec "$name-c" uftpd -d -q -D "$dir/recv" </dev/null >"$dir/peer-server.log" 2>&1 &
            pid=$!
            ;;
    esac
    note_pid "$pid"
    case "$peer" in
        uftp) wait_for_udp_port "$name-c" 1044 ;;
        *) wait_for_udp_port "$name-s" 69 ;;
    esac
    echo "$pid"
}

# run_peer PEER NAME DIR DATA SERVER_PID RATE_KBIT: one transfer; prints
# "ok - - wall_seconds" (rounds and first-answer figures do not apply).
# RATE_KBIT is uftp's sending rate.
run_peer() {
    local peer=$1 name=$2 dir=$3 expected=$4 server_pid=$5 rate=$6 start end status=0 got
    local run_dir=$dir/run
    rm -rf "$run_dir" "$dir/recv/"*
    mkdir -p "$run_dir"
    start=$(now)
    case "$peer" in
        tftp-hpa)
            got=$run_dir/ugbits.txt
            (cd "$run_dir" && run_recorded timeout "$PEER_LIMIT" ip netns exec "$name-c" \
                tftp -m binary "$SERVER_IP" -c get ugbits.txt) </dev/null >"$run_dir/out" 2>&1 || status=$?
            ;;
        atftp)
            got=$run_dir/ugbits.txt
            (cd "$run_dir" && run_recorded timeout "$PEER_LIMIT" ip netns exec "$name-c" \
                atftp --option "blksize 1024" --option "windowsize 16" --get --remote-file ugbits.txt \
                --local-file ugbits.txt "$SERVER_IP") </dev/null >"$run_dir/out" 2>&1 || status=$?
            ;;
        uftp)
            # Unicast, no encryption, a fixed rate, and round-trip timing
            # that starts at 50 ms (default 0.5 s) with a floor of 10 ms, so
            # that the announcement and completion phases take a few round
            # trips, not seconds.
            got=$dir/recv/ugbits.txt
            (cd "$dir/srv" && run_recorded timeout "$PEER_LIMIT" ip netns exec "$name-s" \
                uftp -M "$CLIENT_IP" -Y none -R "$rate" -r 0.05:0.01:1.0 -x 1 ugbits.txt) \
                </dev/null >"$run_dir/out" 2>&1 || status=$?
            ;;
    esac
    end=$(now)
    local ok=0
    if [ "$status" -eq 0 ]; then
        # uftpd may still be closing the file when the sender ends.
        local deadline=$((SECONDS + 5))
        until cmp -s "$got" "$expected"; do
            [ $SECONDS -lt $deadline ] || break
            sleep 0.05
        done
        cmp -s "$got" "$expected" && ok=1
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
# Its arguments, separated by tabs, as one line.
join_tab() {
    local IFS=$'\t'
    echo "$*"
}

is_ours() { case "$1" in ours-*) return 0 ;; *) return 1 ;; esac; }

# check_burst NAME DIR LABEL ID: one transfer of ours (1 s build, unpaced)
# on testbed NAME without loss; appends to $work/checks/ID.tsv whether it
# arrived, in how many rounds, how many datagrams the server sent and how
# many the bottleneck dropped. A testbed that loses a datagram of a burst
# it can hold is not to be trusted.
check_burst() {
    local name=$1 dir=$2 label=$3 id=$4 line before after
    before=$(bottleneck_drops "$name")
    reset_counters "$name"
    line=$(run_our_client "$name" ours-1s "$dir/check" "$work/ugbits.txt" "$work/check-lateness" -)
    after=$(bottleneck_drops "$name")
    local fields
    read -r -a fields <<<"$line"
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$id" "$label" "${fields[0]}" "${fields[1]}" "$(server_datagrams "$name")" \
        "$(( ${after:-0} - ${before:-0} ))" >>"$work/checks/$id.tsv"
}

# run_cell PROGRAM DELAY LOSS RATE QUEUE RUNS FIRST_RUN ID: builds testbed
# ID, runs PROGRAM RUNS times (numbered from FIRST_RUN) at that loss and
# delay, behind a bottleneck of RATE kbit/s and QUEUE frames unless RATE is
# "-", and appends one line per run to $work/cells/ID.tsv (the columns of
# runs.tsv).
run_cell() {
    local program=$1 delay=$2 loss=$3 rate=$4 queue=$5 runs=$6 first=$7 id=$8
    local name=ub$$-$id dir=$work/$id
    mkdir -p "$dir/srv"
    chmod 755 "$dir" "$dir/srv"
    cp "$work/ugbits.txt" "$dir/srv/ugbits.txt"
    chmod 644 "$dir/srv/ugbits.txt"
    testbed_up "$name" "$delay" "$dir"
    local rtt
    rtt=$(measure_rtt "$name")
    local server_pid line dnf=0 r drops_before drops_after peer_rate=100000
    if [ "$rate" != - ]; then
        # The delay element alone, then the bottleneck with a queue that
        # holds the whole answer: neither may drop anything.
        set_loss "$name" 0 "udp sport $SERVER_PORT" "udp dport $SERVER_PORT"
        server_pid=$(start_our_server "$name-s" "$dir/srv" "$(server_binary ours-1s "$rate")")
        check_burst "$name" "$dir" "delay only" "$id"
        set_bottleneck "$name" "$rate" 1100
        check_burst "$name" "$dir" "bottleneck, queue of 1100 frames" "$id"
        end_process_tree "$server_pid"
        set_bottleneck "$name" "$rate" "$queue"
        peer_rate=$(paced_rate "$rate")
    fi
    if is_ours "$program"; then
        set_loss "$name" "$loss" "udp sport $SERVER_PORT" "udp dport $SERVER_PORT"
        [ "$program" = ours-1s-shaped ] && set_host_shaper "$name" "$(paced_rate "$rate")"
        server_pid=$(start_our_server "$name-s" "$dir/srv" "$(server_binary "$program" "$rate")")
    else
        set_loss "$name" "$loss" "ip protocol udp" "ip protocol udp"
        server_pid=$(start_peer_server "$program" "$name" "$dir")
    fi
    for r in $(seq "$first" $((first + runs - 1))); do
        reset_counters "$name"
        drops_before=0
        [ "$rate" != - ] && drops_before=$(bottleneck_drops "$name")
        if is_ours "$program"; then
            line=$(run_our_client "$name" "$program" "$dir/run" "$work/ugbits.txt" "$work/lateness/$id.tsv" \
                "$(join_tab "$program" "$delay" "$loss" "$rate" "$queue" "$r")")
        else
            line=$(run_peer "$program" "$name" "$dir" "$work/ugbits.txt" "$server_pid" "$peer_rate")
        fi
        drops_after=0
        [ "$rate" != - ] && drops_after=$(bottleneck_drops "$name")
        local figures counters
        read -r -a figures <<<"$line"
        read -r -a counters <<<"$(read_counters "$name")"
        join_tab "$program" "$delay" "$loss" "$rate" "$queue" "$rtt" "$r" "${figures[@]}" "${counters[@]}" \
            "$(( ${drops_after:-0} - ${drops_before:-0} ))" >>"$work/cells/$id.tsv"
        # A peer that has not finished twice cannot have a finished median
        # of three: the rest of its runs would only cost time.
        if [ "${line%% *}" = 0 ] && ! is_ours "$program"; then
            dnf=$((dnf + 1))
            [ $dnf -ge 2 ] && break
        fi
    done
    end_process_tree "$server_pid"
    testbed_down "$name" "$dir"
}

# Waits for one cell of "running" (PID -> cell number) to end.
reap_cell() {
    local done_pid status=0
    wait -n -p done_pid "${!running[@]}" || status=$?
    [ -n "${done_pid:-}" ] || return 0
    if [ "$status" -ne 0 ]; then
        echo "bench: cell ${running[$done_pid]} failed (status $status):" >&2
        tail -n 5 "$work/cell-${running[$done_pid]}.log" >&2
        failed_steps+=("cell-${running[$done_pid]}")
        printf 'failed_step\tcell %s\n' "${running[$done_pid]}" >>"$data/meta.tsv"
    fi
    unset "running[$done_pid]"
}

RUNS_HEADER="program	delay_ms	loss_pct	rate_kbit	queue_frames	rtt_ms	run	ok	rounds	first_answer	wall_s	datagrams	bytes	bottleneck_drops"
LATENESS_HEADER="program	delay_ms	loss_pct	rate_kbit	queue_frames	run	period	lateness_ms"
CHECKS_HEADER="testbed	check	ok	rounds	server_datagrams	bottleneck_drops"

# Appends to the list of cells: PROGRAM DELAY LOSS RATE QUEUE RUNS, split
# into parts of at most PART runs, each on a testbed of its own.
cells=()
add_cell() {
    local program=$1 delay=$2 loss=$3 rate=$4 queue=$5 runs=$6 part=$7 first=1 n
    # BENCH_CELLS, an extended regular expression, keeps only the cells
    # whose "program delay loss rate queue" it matches (for trying a change).
    if [ -n "${BENCH_CELLS:-}" ] && ! grep -Eq -- "$BENCH_CELLS" <<<"$program $delay $loss $rate $queue"; then
        return 0
    fi
    while [ "$first" -le "$runs" ]; do
        n=$part
        [ $((first + n - 1)) -gt "$runs" ] && n=$((runs - first + 1))
        cells+=("$program $delay $loss $rate $queue $n $first")
        first=$((first + n))
    done
}

# The cells, longest first, as far as they are known in advance.
plan_cells() {
    local cell rate queue program peer delay loss runs
    for cell in "${BOTTLENECKS[@]}"; do
        rate=${cell%% *} queue=${cell##* }
        for program in "${BOTTLENECK_PROGRAMS[@]}"; do
            case "$program" in
                ours-5s) add_cell "$program" "$BOTTLENECK_DELAY" 0 "$rate" "$queue" "$OUR_BOTTLENECK_RUNS" "$SLOW_PART_RUNS" ;;
                ours-*) add_cell "$program" "$BOTTLENECK_DELAY" 0 "$rate" "$queue" "$OUR_BOTTLENECK_RUNS" "$PART_RUNS" ;;
                *) add_cell "$program" "$BOTTLENECK_DELAY" 0 "$rate" "$queue" "$PEER_RUNS" "$PEER_RUNS" ;;
            esac
        done
    done
    for peer in "${PEERS[@]}"; do
        for delay in "${DELAYS[@]}"; do
            for loss in "${LOSSES[@]}"; do add_cell "$peer" "$delay" "$loss" - - "$PEER_RUNS" "$PEER_RUNS"; done
        done
    done
    for delay in "${DELAYS[@]}"; do
        for loss in "${LOSSES[@]}"; do
            runs=$RUNS_LOW_LOSS
            [ "$loss" -gt 10 ] && runs=$RUNS_HIGH_LOSS
            add_cell ours-1s "$delay" "$loss" - - "$runs" "$PART_RUNS"
            add_cell ours-1s-ae "$delay" "$loss" - - "$runs" "$PART_RUNS"
        done
        for loss in "${WALL_LOSSES[@]}"; do add_cell ours-5s "$delay" "$loss" - - "$WALL_RUNS" "$WALL_RUNS"; done
    done
}

# Runs every planned cell, $parallel testbeds at a time. A cell that fails
# is reported (its log's end, and a failed step) and the others go on.
run_cells() {
    mkdir -p "$work/cells" "$work/lateness" "$work/checks"
    local id=0 cell
    declare -A running=()
    for cell in "${cells[@]}"; do
        id=$((id + 1))
        echo "cell $id of ${#cells[@]}: $cell"
        # shellcheck disable=SC2086 # the cell's fields are the arguments
        (run_cell $cell "$id" >"$work/cell-$id.log" 2>&1) &
        note_pid $!
        running[$!]=$id
        while [ ${#running[@]} -ge "$parallel" ]; do
            reap_cell
        done
    done
    while [ ${#running[@]} -gt 0 ]; do
        reap_cell
    done
    { echo "$RUNS_HEADER"; cat "$work"/cells/*.tsv | sort -t$'\t' -k1,1 -k4,4 -k5,5n -k2,2n -k3,3n -k7,7n; } >"$data/runs.tsv"
    { echo "$LATENESS_HEADER"; cat "$work"/lateness/*.tsv 2>/dev/null | sort -t$'\t' -k1,1 -k4,4 -k5,5n -k2,2n -k3,3n -k6,6n -k7,7n; } \
        >"$data/lateness.tsv"
    { echo "$CHECKS_HEADER"; cat "$work"/checks/*.tsv 2>/dev/null | sort -t$'\t' -k1,1n; } >"$data/checks.tsv"
    # Which testbed ran which part: for the checks.
    id=0
    { printf 'testbed\tprogram\tdelay_ms\tloss_pct\trate_kbit\tqueue_frames\truns\tfirst_run\n'
      for cell in "${cells[@]}"; do id=$((id + 1)); printf '%s\t%s\n' "$id" "${cell// /$'\t'}"; done; } >"$data/testbeds.tsv"
}

# ---------------------------------------------------------------- loopback
# run_loopback LABEL RUNS [CLIENT]: transfers on the loopback of a namespace
# of its own, with the 1 s client (or CLIENT); appends "label run ok rounds
# arrivals wall" to $data/loopback.tsv and the peak resident memory seen to
# $data/memory.tsv.
run_loopback() {
    local label=$1 runs=$2 client=${3:-$(build_dir loop)/client} ns=ub$$-lo dir=$work/lo r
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
        (cd "$run_dir" && exec timeout "$OUR_LIMIT" ip netns exec "$ns" "$client") </dev/null \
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
        local ok=0 figures
        [ "$status" -eq 0 ] && cmp -s "$run_dir/received_ugbits.txt" "$work/ugbits.txt" && ok=1
        figures=$(parse_client_output "$run_dir")
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$r" "$ok" "${figures% *}" "${figures#* }" "$(elapsed "$start" "$end")" \
            >>"$data/loopback.tsv"
        printf 'client\t%s\t%s\n' "$label-$r" "$hwm" >>"$data/memory.tsv"
    done
    printf 'server\t%s\t%s\n' "$label" "$(awk '/^VmHWM:/ { print $2 }' "/proc/$(cat "$dir/server.pid")/status")" \
        >>"$data/memory.tsv"
}

# Keeps every core busy with bounded loops (ended by PID afterwards).
start_busy_loops() {
    local i
    : >"$work/busy.pids"
    for ((i = 0; i < $(nproc); ++i)); do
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

# ---------------------------------------------------------------- the data set
# What was measured, on what: key and value, one a line.
write_meta() {
    local commit dirty
    commit=$(git -C "$root" rev-parse HEAD 2>/dev/null || echo unknown)
    # The measured programs' sources: anything uncommitted outside the
    # results themselves.
    dirty=no
    [ -n "$(git -C "$root" status --porcelain --untracked-files=no -- . ':!bench/results' 2>/dev/null)" ] && dirty=yes
    {
        printf 'key\tvalue\n'
        printf 'date\t%s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')"
        printf 'commit\t%s\n' "$commit"
        printf 'dirty\t%s\n' "$dirty"
        printf 'mode\t%s\n' "$mode"
        printf 'cores\t%s\n' "$(nproc)"
        printf 'cpu\t%s\n' "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
        printf 'kernel\t%s\n' "$(uname -r)"
        printf 'parallel_testbeds\t%s\n' "$parallel"
        printf 'peer_limit_s\t%s\n' "$PEER_LIMIT"
        printf 'loopback_runs\t%s\n' "$LOOPBACK_RUNS"
        printf 'pace_percent\t%s\n' "$PACE_PERCENT"
        printf 'bottleneck_delay_ms\t%s\n' "$BOTTLENECK_DELAY"
        printf 'losses\t%s\n' "${LOSSES[*]}"
        printf 'delays\t%s\n' "${DELAYS[*]}"
    } >"$data/meta.tsv"
}

# run_step NAME COMMAND...: a step whose failure is reported at the end.
run_step() {
    local name=$1
    shift
    if ! "$@"; then
        echo "bench: the $name step failed" >&2
        failed_steps+=("$name")
        printf 'failed_step\t%s\n' "$name" >>"$data/meta.tsv"
    fi
}

cpu_step() {
    BENCH_MODE=$mode BENCH_BUILD_DIR=$(build_dir loop) bash "$here/cpu.sh" "$data" >"$work/cpu.log" 2>&1 \
        || { tail -n 20 "$work/cpu.log" >&2; return 1; }
}

crowd_step() {
    local args=("$data")
    [ "$mode" = smoke ] && args=(--smoke "$data")
    BENCH_BUILD_DIR=$(build_dir loop) bash "$here/crowd.sh" "${args[@]}" >"$work/crowd.log" 2>&1 \
        || { tail -n 20 "$work/crowd.log" >&2; return 1; }
}

pacing_step() {
    local args=("$data")
    [ "$mode" = smoke ] && args=(--smoke "$data")
    bash "$here/pacing.sh" "${args[@]}" >"$work/pacing.log" 2>&1 \
        || { tail -n 20 "$work/pacing.log" >&2; return 1; }
}

# Renders the data set and the plot; prints the targets.
render() {
    # The committed data set's targets go into bench/README.md as well.
    local readme=()
    [ "$data" = "$here/results" ] && readme=(--readme "$here/README.md")
    python3 "$here/report.py" "$data" "${readme[@]}" || return 1
    gnuplot -e "dir='$data/plot'; out='$data/plot.png'; limit=$PEER_LIMIT" "$here/plot.gp" 2>"$work/gnuplot.log" \
        || { cat "$work/gnuplot.log" >&2; return 1; }
}

# The committed sample data set renders to its committed results.md.
check_sample() {
    python3 "$here/report.py" --check "$here/results/sample"
}

# The raw files that only the report reads and that grow with the number of
# runs and clients are kept compressed (NAME.tsv.gz, which the report reads
# as it reads NAME.tsv): a full run's per-client and per-period lines would
# otherwise add most of a megabyte to the repository each time its results
# are committed. The data set must then render to the same results.
RAW_COMPRESSED=(crowd_clients.tsv lateness.tsv pacing_answers.tsv)
compress_raw_data() {
    local name
    for name in "${RAW_COMPRESSED[@]}"; do
        [ ! -f "$data/$name" ] || gzip -9 -n -f "$data/$name" || return 1
    done
    python3 "$here/report.py" "$data" --out "$work/rerendered" >/dev/null || return 1
    if ! cmp -s "$data/results.md" "$work/rerendered/results.md"; then
        echo "bench: the data set renders differently from its compressed files:" >&2
        diff "$data/results.md" "$work/rerendered/results.md" | head -20 >&2
        return 1
    fi
}

# ---------------------------------------------------------------- main
# Whether BENCH_STEPS (every step by default) names step $1.
wants() { [[ " ${BENCH_STEPS:-loopback cpu crowd pacing cells} " == *" $1 "* ]]; }

main() {
    echo "== packages"
    install_packages
    echo "== building"
    build_programs
    head -c "$((1024 * 1024))" /dev/urandom >"$work/ugbits.txt"
    chmod 644 "$work/ugbits.txt"
    rm -f "$data"/*.tsv "$data"/*.tsv.gz "$data"/*.json "$data/results.md" "$data/plot.png"
    rm -rf "$data/plot"
    write_meta
    "$(build_dir loop)/bench/loss_model" "${LOSSES[@]}" >"$data/model.tsv"
    "$(build_dir loop)/bench/loss_model" --distribution "${LOSSES[@]}" >"$data/model_distribution.tsv"

    printf 'machine\trun\tok\trounds\tfirst_answer\twall_s\n' >"$data/loopback.tsv"
    printf 'program\trun\tpeak_kb\n' >"$data/memory.tsv"
    if wants loopback; then
        echo "== loopback, machine idle ($LOOPBACK_RUNS transfers)"
        run_loopback idle "$LOOPBACK_RUNS"
        echo "== loopback, machine idle, answer-end client ($LOOPBACK_RUNS transfers)"
        run_loopback answer-end "$LOOPBACK_RUNS" "$(build_dir loop-ae)/client"
        echo "== loopback, every core busy ($LOOPBACK_RUNS transfers)"
        start_busy_loops
        run_loopback busy "$LOOPBACK_RUNS"
        stop_busy_loops
    fi

    if wants cpu; then
        echo "== CPU"
        run_step cpu cpu_step
    fi
    if [ -f "$here/crowd.sh" ] && wants crowd; then
        echo "== crowd"
        run_step crowd crowd_step
    fi

    if wants pacing; then
        echo "== pacing"
        run_step pacing pacing_step
    fi

    if wants cells; then
        plan_cells
        echo "== testbed cells (${#cells[@]} testbeds, $parallel at a time)"
        run_cells
    fi

    echo "== report"
    run_step render render
    run_step sample check_sample
    run_step compress compress_raw_data
    [ -s "$data/plot.png" ] || failed_steps+=("plot")
    [ -n "$keep_data" ] && echo "data set and results: $data"

    # Every transfer of ours must have arrived byte for byte, and every
    # step must have worked.
    local failed
    failed=$(awk -F'\t' 'NR > 1 && $1 ~ /^ours-/ && $8 != 1 { n++ } END { print n + 0 }' "$data/runs.tsv")
    failed=$((failed + $(awk -F'\t' 'NR > 1 && $3 != 1 { n++ } END { print n + 0 }' "$data/loopback.tsv")))
    [ "$failed" -eq 0 ] || fail "$failed transfers of ours did not arrive intact"
    check_port_69
    [ ${#failed_steps[@]} -eq 0 ] || fail "failed steps: ${failed_steps[*]}"
    [ "$mode" = smoke ] && echo "smoke: passed"
    return 0
}

# On one line: bash reads the whole line before it runs, so an edit of this
# file during a run cannot be read as more commands after main returns.
{ main; exit; }
