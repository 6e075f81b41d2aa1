#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Benchmark cell "crowd": N clients started at one instant against one
# server, over a veth pair between two network namespaces (no loss, no
# delay; the server's side cuts offloaded runs into datagrams), with the default server and with a server built with
# SERVER_RECEIVE_QUEUE_BYTES=4194304; and the highest steady arrival rate
# (clients a second, evenly spread) at which the default server's receive
# queue drops nothing.
#
#   bash bench/crowd.sh OUTDIR           N = 1, 50, 200, 500, 1000 (clients
#                                        built with a 5 s quiet period), and
#                                        the arrival-rate search (1 s clients)
#   bash bench/crowd.sh --smoke OUTDIR   N = 20 once per server, one paced
#                                        trial, 1 s clients
#
# Then the pile-up, each against the default server, a server paced at
# 100000 kbit/s and one with SEND_RATE_KBIT=auto: 200 clients at once (5 s
# clients), and 1 s clients arriving 1000 a second for 5 s
# (CROWD_PILEUP_WINDOW=SECONDS for a shorter window); a capture of the
# clients' side counts the answers sent against the requests that were
# still current when answered (bench/answers.py).
# CROWD_PARTS="answer crowds rate pileup" (the default) selects the parts;
# the part "processes", only when named, measures servers built with
# SERVER_SHARE_PORT=ON (and the 4 MiB queue), 1, 2 and 4 processes on the
# server host side by side: crowds of 1 s clients at once (1000, 2000, 4000)
# and 1 s clients arriving 1000 and 2000 a second for 5 s, one run each,
# every client ended after 120 s (smoke: 20 at once and 20 a second for 1 s,
# 1 and 2 processes). CROWD_PROCESSES="1 2 4", CROWD_PROCESS_SIZES and
# CROWD_PROCESS_RATES (empty: none) narrow it; CROWD_PROCESS_BUILDS="shared
# stale" adds, beside each, servers also built with
# SERVER_DROP_STALE_REQUESTS=ON.
#
# Writes into OUTDIR, each with a header line:
#   crowd.tsv          one line per crowd run
#   crowd_clients.tsv  one line per client of every crowd run
#   crowd_rate.tsv     one line per trial of the arrival-rate search
#   crowd_answer.tsv   one line per single-answer probe (see answer_probes)
#   crowd_pileup.tsv   one line per pile-up run
#   crowd_processes.tsv  one line per run of the part "processes"
# and prints progress. Runs as root. Everything it makes (namespaces,
# processes, files) it removes again at the end, also on INT or TERM; it
# ends only processes it started.
set -euo pipefail

# ---------------------------------------------------------------- launcher
# Runs inside the clients' namespace (the script calls itself there):
# starts N clients, each in DIR/cI, either all at one instant (RATE 0) or
# RATE a second evenly spread, and records each one's exit.
#
#   crowd.sh --launch DIR N CLIENT RATE LIMIT_SECONDS
#
# Writes DIR/release (the start instant, or the first start, in
# microseconds of the wall clock), DIR/paced ("first last" start, paced
# runs) and DIR/exits ("client status exit_microseconds" a line). A client
# still running LIMIT_SECONDS after the start is ended (status 143).
launch() {
    local dir=$1 n=$2 client=$3 rate=$4 limit=$5
    local i pid status now due left timeout first=0 last=0
    local -A alive=()
    seq -f "$dir/c%.0f" 1 "$n" | xargs mkdir -p
    mkfifo "$dir/go"
    # Held open for reading and writing: opening it never blocks, a read
    # from it only times out (the launcher's sleep), and closing it is the
    # end of file that every waiting client sees at once.
    exec 3<>"$dir/go"
    if [ "$rate" -eq 0 ]; then
        mkdir "$dir/ready"
        for ((i = 1; i <= n; ++i)); do
            (
                exec 3>&-
                exec 4<"$dir/go"
                : >"$dir/ready/$i"
                read -r -u 4 _ || true
                exec 4<&-
                cd "$dir/c$i" || exit 1
                exec "$client" </dev/null >out 2>err
            ) &
            alive[$!]=$i
        done
        # Every client waiting at the barrier, or a minute gone.
        local -a ready=()
        shopt -s nullglob
        for ((i = 0; i < 6000; ++i)); do
            ready=("$dir"/ready/*)
            [ ${#ready[@]} -ge "$n" ] && break
            read -r -t 0.01 -u 3 _ || true
        done
        first=${EPOCHREALTIME/./}
        exec 3>&-
    else
        first=${EPOCHREALTIME/./}
        for ((i = 1; i <= n; ++i)); do
            due=$((first + (i - 1) * 1000000 / rate))
            now=${EPOCHREALTIME/./}
            if [ "$due" -gt "$now" ]; then
                left=$((due - now))
                printf -v timeout '%d.%06d' $((left / 1000000)) $((left % 1000000))
                read -r -t "$timeout" -u 3 _ || true
            fi
            last=${EPOCHREALTIME/./}
            (
                exec 3>&-
                cd "$dir/c$i" || exit 1
                exec "$client" </dev/null >out 2>err
            ) &
            alive[$!]=$i
        done
        exec 3>&-
        echo "$first $last" >"$dir/paced"
    fi
    echo "$first" >"$dir/release"
    sleep "$limit" &
    local timer=$!
    : >"$dir/exits"
    while [ ${#alive[@]} -gt 0 ]; do
        status=0
        wait -n -p pid || status=$?
        now=${EPOCHREALTIME/./}
        if [ "$pid" = "$timer" ]; then
            # Time is up: only clients not yet reaped are still this
            # launcher's children, so these PIDs are theirs.
            kill "${!alive[@]}" 2>/dev/null || true
            timer=""
            continue
        fi
        [ -n "${alive[$pid]:-}" ] || continue
        echo "${alive[$pid]} $status $now" >>"$dir/exits"
        unset "alive[$pid]"
    done
    if [ -n "$timer" ]; then
        kill "$timer" 2>/dev/null || true
        wait "$timer" 2>/dev/null || true
    fi
}

if [ "${1:-}" = --launch ]; then
    shift
    launch "$@"
    exit 0
fi

# ---------------------------------------------------------------- settings
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
self=$here/crowd.sh
mode=full
if [ "${1:-}" = --smoke ]; then
    mode=smoke
    shift
fi
if [ $# -ne 1 ]; then
    echo "usage: bash bench/crowd.sh [--smoke] OUTDIR" >&2
    exit 2
fi
outdir=$1
if [ "$(id -u)" -ne 0 ]; then
    echo "bench/crowd.sh needs root: it makes network namespaces" >&2
    exit 1
fi

SERVER_IP=198.18.0.1
CLIENT_IP=198.18.0.2
PREFIX_LEN=15              # 198.18.0.0/15, the range set aside for benchmarking
QUEUE_BYTES=4194304        # the second server's SERVER_RECEIVE_QUEUE_BYTES
SIZES=(1 50 200 500 1000)
declare -A RUNS=([1]=5 [50]=3 [200]=3 [500]=2 [1000]=2)
CROWD_QUIET=5              # the crowds' clients; the target's quiet period
RUN_LIMIT=240              # seconds; a client still running then has failed
# The arrival-rate search, with 1 s clients (the quiet period only decides
# how long each one lives): arrivals for RATE_WINDOW seconds at each rate,
# doubling from RATE_START until the server drops a request (or RATE_MAX),
# then RATE_STEPS halvings of the interval between the highest rate without
# drops and the lowest with.
RATE_WINDOW=4
RATE_START=100
RATE_MAX=1600
RATE_STEPS=4
RATE_LIMIT=120
ANSWER_PROBES=20
PILEUP_RATE_KBIT=100000    # the paced server of the pile-up
PILEUP_AT_ONCE=200
PILEUP_ARRIVALS=1000       # clients a second, for PILEUP_WINDOW seconds
PILEUP_WINDOW=${CROWD_PILEUP_WINDOW:-5}
PILEUP_LIMIT=180
# The part "processes": server processes sharing the port, the crowds at
# once and the arrival rates (for PROCESS_WINDOW seconds) each of them meets.
read -r -a PROCESS_COUNTS <<<"${CROWD_PROCESSES:-1 2 4}"
read -r -a PROCESS_SIZES <<<"${CROWD_PROCESS_SIZES-1000 2000 4000}"
read -r -a PROCESS_RATES <<<"${CROWD_PROCESS_RATES-1000 2000}"
read -r -a PROCESS_BUILDS <<<"${CROWD_PROCESS_BUILDS:-shared}"
PROCESS_WINDOW=5
PROCESS_LIMIT=120
if [ "$mode" = smoke ]; then
    read -r -a PROCESS_COUNTS <<<"${CROWD_PROCESSES:-1 2}"
    read -r -a PROCESS_SIZES <<<"${CROWD_PROCESS_SIZES-20}"
    read -r -a PROCESS_RATES <<<"${CROWD_PROCESS_RATES-20}"
    PROCESS_WINDOW=1
    PROCESS_LIMIT=30
fi
if [ "$mode" = smoke ]; then
    SIZES=(20)
    RUNS=([20]=1)
    CROWD_QUIET=1
    RUN_LIMIT=30
    RATE_WINDOW=1
    RATE_START=50
    RATE_MAX=50
    RATE_STEPS=0
    RATE_LIMIT=20
    ANSWER_PROBES=5
    PILEUP_AT_ONCE=20
    PILEUP_ARRIVALS=20
    PILEUP_WINDOW=1
    PILEUP_LIMIT=60
fi

tag=ugcrowd$$
NS_S=$tag-s
NS_C=$tag-c
work=$(mktemp -d /tmp/ugcrowd.XXXXXX)
made_netns=()
started=()   # PIDs of the servers and launchers, this shell's own children

# ---------------------------------------------------------------- clean-up
cleanup() {
    local status=$? pid ns round
    trap - EXIT INT TERM
    set +e
    # The servers and launchers are this shell's children, not yet waited
    # for, so their PIDs cannot have passed to other processes.
    for pid in "${started[@]}"; do
        kill "$pid" 2>/dev/null
    done
    # Whatever still runs in the two namespaces (clients a launcher left)
    # was started here: nothing else enters namespaces of this name.
    for round in TERM KILL; do
        for ns in "${made_netns[@]}"; do
            for pid in $(ip netns pids "$ns" 2>/dev/null); do
                kill "-$round" "$pid" 2>/dev/null
            done
        done
        [ "$round" = TERM ] && sleep 0.5
    done
    for pid in "${started[@]}"; do
        wait "$pid" 2>/dev/null
    done
    for ns in "${made_netns[@]}"; do
        ip netns del "$ns" 2>/dev/null
    done
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "bench/crowd.sh: $*" >&2
    exit 1
}

# ---------------------------------------------------------------- set-up
build_dir() { echo "$root/build/crowd-$1"; }

# Every crowd comes from one client host's address: its servers are built
# without the send budget per destination, which would hold the crowd to 8
# answers at once, then one a second (bench/attack.sh measures the budget).
NO_BUDGET=(-DSEND_BUDGET_ADDRESS_KIB_PER_S=0 -DSEND_BUDGET_PREFIX_KIB_PER_S=0)

# build NAME QUIET_SECONDS QUEUE_BYTES TARGET...: clients for the server
# host's address.
build() {
    local name=$1 quiet=$2 queue=$3
    shift 3
    cmake -S "$root" -B "$(build_dir "$name")" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DSERVER_ADDRESS="$SERVER_IP" -DQUIET_PERIOD_SECONDS="$quiet" \
        -DSERVER_RECEIVE_QUEUE_BYTES="$queue" "${NO_BUDGET[@]}" >"$work/cmake-$name.log" 2>&1 \
        || { cat "$work/cmake-$name.log" >&2; fail "configuring build/crowd-$name failed"; }
    cmake --build "$(build_dir "$name")" -j 4 --target "$@" >>"$work/cmake-$name.log" 2>&1 \
        || { cat "$work/cmake-$name.log" >&2; fail "building build/crowd-$name failed"; }
}

new_netns() {
    made_netns+=("$1")
    ip netns add "$1"
    ip -n "$1" link set lo up
}

# The server host and the clients' host, one veth pair between them, with
# fixed neighbours.
network_up() {
    new_netns "$NS_S"
    new_netns "$NS_C"
    ip -n "$NS_S" link add eth0 type veth peer name eth0 netns "$NS_C"
    ip -n "$NS_S" addr add "$SERVER_IP/$PREFIX_LEN" dev eth0
    ip -n "$NS_C" addr add "$CLIENT_IP/$PREFIX_LEN" dev eth0
    # The server's link cuts every offloaded run into datagrams before they
    # leave, as a network card does: a run of 63 must not cross the pair as
    # one packet, which the clients' side would take whole.
    ip -n "$NS_S" link set eth0 gso_max_segs 1 up
    ip -n "$NS_C" link set eth0 up
    ip -n "$NS_S" neigh replace "$CLIENT_IP" lladdr "$(ip netns exec "$NS_C" cat /sys/class/net/eth0/address)" \
        dev eth0 nud permanent
    ip -n "$NS_C" neigh replace "$SERVER_IP" lladdr "$(ip netns exec "$NS_S" cat /sys/class/net/eth0/address)" \
        dev eth0 nud permanent
}

# A counter of the Udp line of /proc/net/snmp in namespace NS.
udp_counter() {
    # shellcheck disable=SC2016  # the program is awk's, not the shell's
    ip netns exec "$1" awk -v name="$2" '
        $1 == "Udp:" && !seen { for (i = 2; i <= NF; ++i) if ($i == name) col = i; seen = 1; next }
        $1 == "Udp:" && seen { print $col; exit }' /proc/net/snmp
}

mem_available_mb() { awk '$1 == "MemAvailable:" { print int($2 / 1024) }' /proc/meminfo; }

# Waits (up to two minutes) until the machine has room for COUNT more
# clients: about 3 MB each (the client's 1 MiB image and its file in the
# page cache, the datagrams its queue holds for a moment) and 1 GB spare.
# The machine may be shared; a crowd must not push it out of memory.
wait_for_memory() {
    local need=$(($1 * 3 + 1024)) i
    for ((i = 0; i < 120; ++i)); do
        [ "$(mem_available_mb)" -ge "$need" ] && return 0
        [ "$i" -eq 0 ] && echo "  waiting for $need MB of memory to be available ($(mem_available_mb) MB now)"
        sleep 1
    done
    fail "not enough memory for $1 clients: $need MB wanted, $(mem_available_mb) MB available"
}

# Starts server binary BINARY in its own directory DIR (which holds the data
# file); sets server_pid once it has bound its port.
start_server() {
    local binary=$1 dir=$2
    mkdir -p "$dir"
    cp "$work/ugbits.txt" "$dir/ugbits.txt"
    (cd "$dir" && exec ip netns exec "$NS_S" "$binary") </dev/null >"$dir/server.out" 2>"$dir/server.err" &
    server_pid=$!
    started+=("$server_pid")
    local i
    for ((i = 0; i < 200; ++i)); do
        grep -q '^SETUP: Bind Completed' "$dir/server.out" 2>/dev/null && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.05
    done
    fail "the server did not start: $(cat "$dir/server.err")"
}

stop_server() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    local pid kept=()
    for pid in "${started[@]}"; do
        [ "$pid" = "$server_pid" ] || kept+=("$pid")
    done
    started=("${kept[@]}")
}

# The server's CPU time so far, in seconds (user + system).
server_cpu_seconds() {
    local stat
    stat=$(cat "/proc/$1/stat")
    stat=${stat##*) }
    # shellcheck disable=SC2086  # split into the stat fields
    set -- $stat
    awk -v ticks=$((${12} + ${13})) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", ticks / hz }'
}

# The receive queue the kernel gave the server's socket (ss: skmem rb).
server_queue_bytes() {
    ip netns exec "$NS_S" ss -uamnH "sport = :60019" | sed -n 's/.*skmem:(r[0-9]*,rb\([0-9]*\),.*/\1/p' | head -n 1
}

# Runs the launcher in the clients' namespace in the background and waits
# for it, noting the memory available before in mem_before and the least
# available meanwhile in mem_min.
run_launcher() {
    local dir=$1
    shift
    mem_before=$(mem_available_mb)
    ip netns exec "$NS_C" bash "$self" --launch "$dir" "$@" >"$dir/launch.log" 2>&1 &
    local pid=$! m
    started+=("$pid")
    mem_min=$mem_before
    while kill -0 "$pid" 2>/dev/null; do
        m=$(mem_available_mb)
        [ "$m" -lt "$mem_min" ] && mem_min=$m
        sleep 0.25
    done
    local status=0
    wait "$pid" || status=$?
    local kept=() p
    for p in "${started[@]}"; do
        [ "$p" = "$pid" ] || kept+=("$p")
    done
    started=("${kept[@]}")
    [ "$status" -eq 0 ] || fail "the launcher failed: $(tail -n 3 "$dir/launch.log")"
}

# ---------------------------------------------------------------- one crowd
# crowd_run BUILD_LABEL SERVER_BINARY N RUN: N clients at one instant.
crowd_run() {
    local label=$1 binary=$2 n=$3 run=$4
    local dir=$work/run
    rm -rf "$dir"
    mkdir -p "$dir"
    wait_for_memory "$n"
    start_server "$binary" "$work/server-$label"
    local queue drops0 cdrops0 cpu
    queue=$(server_queue_bytes)
    drops0=$(udp_counter "$NS_S" RcvbufErrors)
    cdrops0=$(udp_counter "$NS_C" RcvbufErrors)
    run_launcher "$dir" "$n" "$(build_dir "q$CROWD_QUIET")/client" 0 "$RUN_LIMIT"
    local drops1 cdrops1
    drops1=$(udp_counter "$NS_S" RcvbufErrors)
    cdrops1=$(udp_counter "$NS_C" RcvbufErrors)
    cpu=$(server_cpu_seconds "$server_pid")
    stop_server

    # Per client: status, byte-exact, rounds, seconds from the start.
    (cd "$dir" && find . -mindepth 2 -maxdepth 2 -name received_ugbits.txt -print0 | xargs -0 -r md5sum) \
        >"$dir/sums"
    (cd "$dir" && find . -mindepth 2 -maxdepth 2 -name out -print0 \
        | xargs -0 -r awk '/^No messages received for / { n[FILENAME]++ } END { for (f in n) print f, n[f] }') \
        >"$dir/rounds"
    awk -v label="$label" -v n="$n" -v run="$run" -v want="$data_sum" -v release="$(cat "$dir/release")" '
        FILENAME ~ /sums$/ { f = $2; sub(/^\.\//, "", f); sub(/\/.*/, "", f); exact[f] = ($1 == want); next }
        FILENAME ~ /rounds$/ { f = $1; sub(/^\.\//, "", f); sub(/\/.*/, "", f); rounds[f] = $2; next }
        { c = "c" $1; printf "%s\t%d\t%d\t%d\t%d\t%d\t%d\t%.4f\n", label, n, run, $1, $2, (c in exact) ? exact[c] : 0,
              (c in rounds) ? rounds[c] : 0, ($3 - release) / 1000000 }
    ' "$dir/sums" "$dir/rounds" "$dir/exits" | sort -n -k4 >"$dir/clients.tsv"
    [ "$(wc -l <"$dir/clients.tsv")" -eq "$n" ] || fail "$label N=$n: $(wc -l <"$dir/clients.tsv") of $n clients recorded"
    cat "$dir/clients.tsv" >>"$outdir/crowd_clients.tsv"

    # The run's line: ok = exit 0 and byte-exact.
    local line
    line=$(awk -F'\t' '{ if ($5 == 0 && $6 == 1) { ok++; t[ok] = $8 } exact += $6; if ($7 > rmax) rmax = $7 }
        END {
            m = ok
            for (i = 2; i <= m; ++i) { v = t[i]; j = i - 1; while (j > 0 && t[j] > v) { t[j + 1] = t[j]; --j } t[j + 1] = v }
            med = m ? t[int((m + 1) / 2)] : 0; p95 = m ? t[int(0.95 * m + 0.999999)] : 0; mx = m ? t[m] : 0
            printf "%d\t%d\t%d\t%.3f\t%.3f\t%.3f", ok, exact, rmax, med, p95, mx
        }' "$dir/clients.tsv")
    printf '%s\t%d\t%d\t%d\t%s\t%s\t%s\t%s\t%s\t%s\t%d\t%s\t%s\n' "$label" "$n" "$run" "$n" "$line" "$drops0" "$drops1" \
        "$((cdrops1 - cdrops0))" "$cpu" "${queue:-0}" "$CROWD_QUIET" "$mem_min" "$mem_before" >>"$outdir/crowd.tsv"
    local ok exact rmax med p95 mx
    read -r ok exact rmax med p95 mx <<<"$line"
    printf '  %-8s N=%-4d run %d: %d/%d ok, %d byte-exact, rounds max %d, completion median %s s, p95 %s s, max %s s, server drops %d, server CPU %s s, memory available >= %d MB\n' \
        "$label" "$n" "$run" "$ok" "$n" "$exact" "$rmax" "$med" "$p95" "$mx" "$((drops1 - drops0))" "$cpu" "$mem_min"
    rm -rf "$dir"
}

# ---------------------------------------------------------------- one answer
# The single-answer time: PROBES initial send requests, one at a time, from
# a small probe in the clients' namespace to a fresh default server; for
# each, from the request leaving to the kernel's receive timestamp of the
# last of the 1024 chunks (SO_TIMESTAMPNS). One line each to
# crowd_answer.tsv.
answer_probes() {
    local probes=$1
    start_server "$(build_dir "$default_build")/server" "$work/server-default"
    ip netns exec "$NS_C" python3 - "$SERVER_IP" "$probes" >>"$outdir/crowd_answer.tsv" <<'PROBE' \
        || { stop_server; fail "the single-answer probe failed"; }
import socket, struct, sys, time

server, probes = sys.argv[1], int(sys.argv[2])
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)
for probe in range(1, probes + 1):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 * 1024 * 1024)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.settimeout(2.0)
    s.connect((server, 60019))
    seen, first, last = set(), None, None
    sent = time.clock_gettime_ns(time.CLOCK_REALTIME)
    s.send(b"INI")
    try:
        while len(seen) < 1024:
            data, anc, _, _ = s.recvmsg(2048, socket.CMSG_SPACE(16))
            for level, kind, value in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("ll", value[:16])
                    at = sec * 1000000000 + nsec
                    first = at if first is None else min(first, at)
                    last = at if last is None else max(last, at)
            if len(data) == 1028 and data[:4].isdigit():
                seen.add(int(data[:4]))
    except socket.timeout:
        pass
    s.close()
    if first is None:
        print(f"{probe}\t0\t-\t-")
    else:
        print(f"{probe}\t{len(seen)}\t{(first - sent) / 1e6:.3f}\t{(last - sent) / 1e6:.3f}")
    time.sleep(0.05)
PROBE
    stop_server
    awk -F'\t' 'NR > 1 && $2 == 1024 { n++; v[n] = $4 }
        END { if (!n) { print "  no probe received a whole answer"; exit }
              for (i = 2; i <= n; ++i) { x = v[i]; j = i - 1; while (j > 0 && v[j] > x) { v[j + 1] = v[j]; --j } v[j + 1] = x }
              printf "  %d of %d probes got all 1024 chunks; last chunk after %s ms (median), %s to %s ms\n", n, NR - 1, v[int((n + 1) / 2)], v[1], v[n] }' \
        "$outdir/crowd_answer.tsv"
}

# ---------------------------------------------------------------- arrival rate
# rate_trial TRIAL RATE: RATE clients a second for RATE_WINDOW seconds
# against the default server; sets trial_drops.
rate_trial() {
    local trial=$1 rate=$2
    local n=$((rate * RATE_WINDOW))
    local dir=$work/run
    rm -rf "$dir"
    mkdir -p "$dir"
    # Clients live about a second and a half each.
    wait_for_memory $((rate * 2))
    start_server "$(build_dir "$default_build")/server" "$work/server-default"
    local drops0 drops1 cpu
    drops0=$(udp_counter "$NS_S" RcvbufErrors)
    run_launcher "$dir" "$n" "$(build_dir q1)/client" "$rate" "$RATE_LIMIT"
    drops1=$(udp_counter "$NS_S" RcvbufErrors)
    cpu=$(server_cpu_seconds "$server_pid")
    stop_server
    local first last achieved ok rmax
    read -r first last <"$dir/paced"
    achieved=$(awk -v n="$n" -v a="$first" -v b="$last" 'BEGIN { printf "%.1f", (b > a) ? (n - 1) * 1000000 / (b - a) : n }')
    ok=$(awk '$2 == 0 { n++ } END { print n + 0 }' "$dir/exits")
    rmax=$(cd "$dir" && find . -mindepth 2 -maxdepth 2 -name out -print0 \
        | xargs -0 -r awk '/^No messages received for / { n[FILENAME]++ } END { for (f in n) if (n[f] > m) m = n[f]; print m + 0 }' \
        | sort -n | tail -n 1)
    trial_drops=$((drops1 - drops0))
    printf '%d\t%d\t%d\t%d\t%s\t%d\t%d\t%d\t%s\t%d\t%d\n' "$trial" "$rate" "$RATE_WINDOW" "$n" "$achieved" "$trial_drops" \
        "$ok" "${rmax:-0}" "$cpu" "$mem_min" "$mem_before" >>"$outdir/crowd_rate.tsv"
    printf '  trial %d: %d clients/s set, %s achieved, %d clients, %d ok, rounds max %d, server drops %d\n' \
        "$trial" "$rate" "$achieved" "$n" "$ok" "${rmax:-0}" "$trial_drops"
    rm -rf "$dir"
}

rate_search() {
    local good=0 bad=0 rate=$RATE_START trial=0
    while :; do
        trial=$((trial + 1))
        rate_trial "$trial" "$rate"
        if [ "$trial_drops" -eq 0 ]; then
            good=$rate
            [ "$rate" -ge "$RATE_MAX" ] && break
            rate=$((rate * 2))
            [ "$rate" -gt "$RATE_MAX" ] && rate=$RATE_MAX
        else
            bad=$rate
            break
        fi
    done
    local step
    for ((step = 0; step < RATE_STEPS && bad > 0 && bad - good > 1; ++step)); do
        rate=$(((good + bad) / 2))
        trial=$((trial + 1))
        rate_trial "$trial" "$rate"
        if [ "$trial_drops" -eq 0 ]; then good=$rate; else bad=$rate; fi
    done
    if [ "$bad" -gt 0 ]; then
        echo "  highest rate without drops: $good clients/s set (lowest with drops: $bad)"
    else
        echo "  highest rate without drops: $good clients/s set (no drops up to $RATE_MAX, the search's bound)"
    fi
}

# ---------------------------------------------------------------- pile-up
# pileup_run LABEL SERVER_BINARY N RATE CLIENT RUN: N clients, at once (RATE
# 0) or RATE a second, with a capture of every datagram to and from the
# server's port on the clients' side of the pair; one line to
# crowd_pileup.tsv: the clients that ended well and their rounds, the
# answers the server sent, how many of them answered a request still
# current (the requester's latest, answered for the first time), the most
# answers one client had, and the capture's drops.
pileup_run() {
    local label=$1 binary=$2 n=$3 rate=$4 client=$5 run=$6
    local dir=$work/run
    rm -rf "$dir"
    mkdir -p "$dir"
    # Arriving clients live a few seconds each, unless they pile up.
    if [ "$rate" -eq 0 ] || [ "$n" -le $((rate * 3)) ]; then wait_for_memory "$n"; else wait_for_memory $((rate * 3)); fi
    start_server "$binary" "$work/server-$label"
    local drops0 drops1
    drops0=$(udp_counter "$NS_S" RcvbufErrors)
    ip netns exec "$NS_C" tcpdump -i eth0 -n -s 46 -B 262144 -U -w "$work/pileup.pcap" "udp port 60019" \
        </dev/null >/dev/null 2>"$work/pileup.log" &
    local capture=$!
    started+=("$capture")
    local i
    for ((i = 0; i < 200; ++i)); do
        grep -q 'listening on' "$work/pileup.log" 2>/dev/null && break
        sleep 0.05
    done
    run_launcher "$dir" "$n" "$client" "$rate" "$PILEUP_LIMIT"
    drops1=$(udp_counter "$NS_S" RcvbufErrors)
    stop_server
    kill -INT "$capture" 2>/dev/null || true
    wait "$capture" 2>/dev/null || true
    local kept=() p
    for p in "${started[@]}"; do
        [ "$p" = "$capture" ] || kept+=("$p")
    done
    started=("${kept[@]}")
    local capture_drops ok rmax
    capture_drops=$(sed -n 's/^\([0-9]*\) packets* dropped by kernel.*/\1/p' "$work/pileup.log")
    ok=$(awk '$2 == 0 { n++ } END { print n + 0 }' "$dir/exits")
    rmax=$(cd "$dir" && find . -mindepth 2 -maxdepth 2 -name out -print0 \
        | xargs -0 -r awk '/^No messages received for / { n[FILENAME]++ } END { for (f in n) if (n[f] > m) m = n[f]; print m + 0 }' \
        | sort -n | tail -n 1)
    local counts
    counts=$(python3 "$here/answers.py" "$work/pileup.pcap" "$SERVER_IP" | awk -F'\t' '
        NR > 1 { answers++; current += $9; per[$1]++; if ($10 > 0) superseded++ }
        END { for (c in per) if (per[c] > most) most = per[c]
              printf "%d\t%d\t%d\t%d\t%d", answers, current, superseded, most, length(per) }')
    printf '%s\t%d\t%d\t%d\t%d\t%d\t%s\t%d\t%s\t%d\n' "$label" "$n" "$rate" "$run" "$ok" "${rmax:-0}" "$counts" \
        $((drops1 - drops0)) "${capture_drops:-0}" "$mem_min" >>"$outdir/crowd_pileup.tsv"
    local answers current
    read -r answers current _ <<<"$counts"
    printf '  %-8s %d clients%s: %d ok, rounds max %d, %d answers for %d current requests, server drops %d, capture drops %s\n' \
        "$label" "$n" "$([ "$rate" -gt 0 ] && echo " at $rate/s")" "$ok" "${rmax:-0}" "$answers" "$current" \
        $((drops1 - drops0)) "${capture_drops:-0}"
    rm -rf "$dir" "$work/pileup.pcap"
}

pileup() {
    local label binary
    for label in default paced auto; do
        case "$label" in
            default) binary=$(build_dir "$default_build")/server ;;
            paced) binary=$(build_dir "paced-$PILEUP_RATE_KBIT")/server ;;
            auto) binary=$(build_dir auto)/server ;;
        esac
        echo "== crowd: pile-up, $label server, $PILEUP_AT_ONCE clients at once (${CROWD_QUIET} s clients)"
        pileup_run "$label" "$binary" "$PILEUP_AT_ONCE" 0 "$(build_dir "q$CROWD_QUIET")/client" 1
        echo "== crowd: pile-up, $label server, 1 s clients arriving $PILEUP_ARRIVALS a second for $PILEUP_WINDOW s"
        pileup_run "$label" "$binary" $((PILEUP_ARRIVALS * PILEUP_WINDOW)) "$PILEUP_ARRIVALS" "$(build_dir q1)/client" 1
    done
}

# ---------------------------------------------------------------- processes
# start_shared_servers BINARY COUNT: COUNT servers that share the port, each
# in a directory of its own; their PIDs in shared_pids once each has bound.
start_shared_servers() {
    local binary=$1 count=$2 k
    shared_pids=()
    for ((k = 1; k <= count; ++k)); do
        start_server "$binary" "$work/shared-$k"
        shared_pids+=("$server_pid")
    done
}

stop_shared_servers() {
    local pid
    for pid in "${shared_pids[@]}"; do
        server_pid=$pid
        stop_server
    done
}

# processes_run BUILD KIND COUNT N RATE: N 1 s clients at once (KIND
# at_once, RATE 0) or RATE a second (KIND arrivals) against COUNT servers of
# BUILD (shared, or stale: also dropping stale requests) sharing the port;
# one line to crowd_processes.tsv. The answers are the servers'
# "Request Received" lines; the servers' busy span runs from the release to
# the last answer, which a client that ended well received one quiet period
# before it exited, and capacity is the answers over that span.
processes_run() {
    local build=$1 kind=$2 count=$3 n=$4 rate=$5
    local dir=$work/run
    rm -rf "$dir" "$work"/shared-*
    mkdir -p "$dir"
    if [ "$rate" -eq 0 ]; then wait_for_memory "$n"; else wait_for_memory $((n < rate * 3 ? n : rate * 3)); fi
    start_shared_servers "$(build_dir "$build")/server" "$count"
    local drops0 drops1 cpu=0 pid c
    drops0=$(udp_counter "$NS_S" RcvbufErrors)
    run_launcher "$dir" "$n" "$(build_dir q1)/client" "$rate" "$PROCESS_LIMIT"
    drops1=$(udp_counter "$NS_S" RcvbufErrors)
    for pid in "${shared_pids[@]}"; do
        c=$(server_cpu_seconds "$pid")
        cpu=$(awk -v a="$cpu" -v b="$c" 'BEGIN { printf "%.2f", a + b }')
    done
    stop_shared_servers
    local answers per_process="" k lines
    answers=0
    for ((k = 1; k <= count; ++k)); do
        lines=$(grep -c 'Request Received$' "$work/shared-$k/server.out" || true)
        answers=$((answers + lines))
        per_process+="${per_process:+,}$lines"
    done
    (cd "$dir" && find . -mindepth 2 -maxdepth 2 -name received_ugbits.txt -print0 | xargs -0 -r md5sum) \
        >"$dir/sums"
    local rmax achieved=0 first last
    rmax=$(cd "$dir" && find . -mindepth 2 -maxdepth 2 -name out -print0 \
        | xargs -0 -r awk '/^No messages received for / { n[FILENAME]++ } END { for (f in n) if (n[f] > m) m = n[f]; print m + 0 }' \
        | sort -n | tail -n 1)
    if [ "$rate" -gt 0 ]; then
        read -r first last <"$dir/paced"
        achieved=$(awk -v n="$n" -v a="$first" -v b="$last" 'BEGIN { printf "%.1f", (b > a) ? (n - 1) * 1000000 / (b - a) : n }')
    fi
    local line
    line=$(awk -v want="$data_sum" -v release="$(cat "$dir/release")" -v quiet=1 -v answers="$answers" -v n="$n" '
        FILENAME ~ /sums$/ { f = $2; sub(/^\.\//, "", f); sub(/\/.*/, "", f); exact[f] = ($1 == want); next }
        { t = ($3 - release) / 1000000
          if ($2 == 0 && exact["c" $1]) { ok++; if (t > last) last = t } }
        END { span = last - quiet
              printf "%d\t%.3f\t%.3f\t%.3f\t%.1f", ok, last, span, answers / n, (span > 0) ? answers / span : 0 }
    ' "$dir/sums" "$dir/exits")
    local ok done_s span per_client capacity
    read -r ok done_s span per_client capacity <<<"$line"
    printf '%s\t%s\t%d\t%d\t%d\t%s\t%d\t%d\t%s\t%s\t%d\t%s\t%s\t%d\t%s\t%s\t%d\n' "$build" "$kind" "$count" "$n" "$rate" "$achieved" \
        "$ok" "${rmax:-0}" "$done_s" "$span" "$answers" "$per_process" "$per_client" $((drops1 - drops0)) "$cpu" \
        "$capacity" "$mem_min" >>"$outdir/crowd_processes.tsv"
    printf '  %-6s %d process(es), %s: %d/%d ok, rounds max %d, last done %s s, %d answers (%s) = %s a client, server drops %d, server CPU %s s, capacity %s answers/s\n' \
        "$build" "$count" "$([ "$rate" -gt 0 ] && echo "$n clients at $rate/s set ($achieved achieved)" || echo "$n clients at once")" \
        "$ok" "$n" "${rmax:-0}" "$done_s" "$answers" "$per_process" "$per_client" $((drops1 - drops0)) "$cpu" "$capacity"
    rm -rf "$dir"
}

processes() {
    local build count n rate
    for n in "${PROCESS_SIZES[@]}"; do
        echo "== crowd: $n clients at once (1 s clients), servers sharing the port"
        for build in "${PROCESS_BUILDS[@]}"; do
            for count in "${PROCESS_COUNTS[@]}"; do
                processes_run "$build" at_once "$count" "$n" 0
            done
        done
    done
    for rate in "${PROCESS_RATES[@]}"; do
        echo "== crowd: 1 s clients arriving $rate a second for $PROCESS_WINDOW s, servers sharing the port"
        for build in "${PROCESS_BUILDS[@]}"; do
            for count in "${PROCESS_COUNTS[@]}"; do
                processes_run "$build" arrivals "$count" $((rate * PROCESS_WINDOW)) "$rate"
            done
        done
    done
}

# ---------------------------------------------------------------- main
mkdir -p "$outdir"
echo "== crowd: building (clients for $SERVER_IP)"
if [ "$mode" = smoke ]; then
    build q1 1 0 server client
    default_build=q1
else
    build q5 5 0 server client
    build q1 1 0 client
    default_build=q5
fi
build queue 1 "$QUEUE_BYTES" server
build_server() {
    local name=$1
    shift
    cmake -S "$root" -B "$(build_dir "$name")" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DSERVER_ADDRESS="$SERVER_IP" "${NO_BUDGET[@]}" "$@" >"$work/cmake-$name.log" 2>&1 \
        || { cat "$work/cmake-$name.log" >&2; fail "configuring build/crowd-$name failed"; }
    cmake --build "$(build_dir "$name")" -j 4 --target server >>"$work/cmake-$name.log" 2>&1 \
        || { cat "$work/cmake-$name.log" >&2; fail "building build/crowd-$name failed"; }
}
build_server "paced-$PILEUP_RATE_KBIT" -DSEND_RATE_KBIT="$PILEUP_RATE_KBIT"
build_server auto -DSEND_RATE_KBIT=auto
if [[ " ${CROWD_PARTS:-} " == *" processes "* ]]; then
    build_server shared -DSERVER_SHARE_PORT=ON -DSERVER_RECEIVE_QUEUE_BYTES="$QUEUE_BYTES"
    if [[ " ${CROWD_PROCESS_BUILDS:-} " == *" stale "* ]]; then
        build_server stale -DSERVER_SHARE_PORT=ON -DSERVER_RECEIVE_QUEUE_BYTES="$QUEUE_BYTES" \
            -DSERVER_DROP_STALE_REQUESTS=ON
    fi
fi
head -c "$((1024 * 1024))" /dev/urandom >"$work/ugbits.txt"
data_sum=$(md5sum <"$work/ugbits.txt" | cut -d' ' -f1)
network_up
echo "   rmem_max $(cat /proc/sys/net/core/rmem_max), rmem_default $(cat /proc/sys/net/core/rmem_default)," \
    "udp_mem $(tr '\t' ' ' </proc/sys/net/ipv4/udp_mem), memory available $(mem_available_mb) MB"

printf 'build\tn\trun\tclients\tok\texact\trounds_max\tcompletion_median_s\tcompletion_p95_s\tcompletion_max_s\tserver_drops_before\tserver_drops_after\tclient_drops\tserver_cpu_s\tserver_queue_bytes\tquiet_s\tmem_available_min_mb\tmem_available_before_mb\n' \
    >"$outdir/crowd.tsv"
printf 'build\tn\trun\tclient\tstatus\texact\trounds\tseconds\n' >"$outdir/crowd_clients.tsv"
printf 'trial\trate_set\twindow_s\tclients\trate_achieved\tserver_drops\tok\trounds_max\tserver_cpu_s\tmem_available_min_mb\tmem_available_before_mb\n' \
    >"$outdir/crowd_rate.tsv"

parts=" ${CROWD_PARTS:-answer crowds rate pileup} "
printf 'probe\tdatagrams\tfirst_ms\tlast_ms\n' >"$outdir/crowd_answer.tsv"
if [[ $parts == *" answer "* ]]; then
    echo "== crowd: single-answer time, $ANSWER_PROBES requests one at a time, default server"
    answer_probes "$ANSWER_PROBES"
fi

[[ $parts == *" crowds "* ]] || SIZES=()
for n in "${SIZES[@]}"; do
    for label in default queue; do
        if [ "$label" = default ]; then
            binary=$(build_dir "$default_build")/server
            what="the system's default receive queue"
        else
            binary=$(build_dir queue)/server
            what="SERVER_RECEIVE_QUEUE_BYTES=$QUEUE_BYTES"
        fi
        echo "== crowd: $n clients at once, $label server ($what), ${RUNS[$n]} runs"
        for ((run = 1; run <= RUNS[$n]; ++run)); do
            crowd_run "$label" "$binary" "$n" "$run"
        done
    done
done

if [[ $parts == *" rate "* ]]; then
    echo "== crowd: arrival rate without drops, default server, ${RATE_WINDOW} s of arrivals a trial, 1 s clients"
    rate_search
fi
printf 'build\tn\trate_set\trun\tok\trounds_max\tanswers\tcurrent\tsuperseded\tmost_per_client\trequesters\tserver_drops\tcapture_drops\tmem_available_min_mb\n' \
    >"$outdir/crowd_pileup.tsv"
[[ $parts == *" pileup "* ]] && pileup
if [[ $parts == *" processes "* ]]; then
    printf 'build\tkind\tprocesses\tn\trate_set\trate_achieved\tok\trounds_max\tlast_done_s\tbusy_s\tanswers\tanswers_per_process\tanswers_per_client\tserver_drops\tserver_cpu_s\tcapacity_answers_per_s\tmem_available_min_mb\n' \
        >"$outdir/crowd_processes.tsv"
    processes
fi
extra=""
[[ $parts == *" processes "* ]] && extra=", crowd_processes.tsv"
echo "crowd: raw data in $outdir/crowd.tsv, crowd_clients.tsv, crowd_rate.tsv, crowd_pileup.tsv$extra"
