#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Captures real transfers between the server and a client on the loopback
# interface of private network namespaces (one per transfer, the five
# transfers at once, each capture decoded as soon as its transfer is over)
# and checks what the dissector shows of them:
#   - a clean transfer: one initial send request, then chunk datagrams 1 to
#     1024 in order with the payload lengths of the served file;
#   - a transfer with a fixed set of chunks dropped once on their way into the
#     client (nftables): the retransmit request marks exactly those chunks not
#     received and agrees with the count the client printed, and the server's
#     answer to it is exactly those chunks;
#   - a transfer with 5 in 100 chunks dropped at random in every round: each
#     retransmit request marks exactly the chunks the client has not had yet
#     and agrees with the count the client printed;
#   - a transfer whose runs of chunks reach the capture as the server hands
#     them to the kernel (one packet for up to 63 datagrams, as on the
#     server's host), every tenth of those packets dropped: every chunk 1 to
#     1024 is decoded, offloaded runs among them, and each retransmit request
#     agrees with the capture and the client;
#   - a transfer of a 5000-byte file with the runs left whole and no loss:
#     chunks 1 to 1024 decoded in order with the file's payload lengths, the
#     header-only chunks past its end (payload 0) among runs of their own.
# Datagrams sent to the server's port before the transfer (to see that the
# capture runs) must show as malformed.
# Usage: test_capture.sh DISSECTOR_LUA SERVER_BINARY CLIENT_BINARY FAULT_LIBRARY
# FAULT_LIBRARY is the tests' fail_first_call module (see the random loss).
# The client must be built for 127.0.0.1; a short quiet period keeps it quick.
# With KEEP_CAPTURES set, the captures and logs are left in place and named.
set -euo pipefail
# shellcheck disable=SC2034 # read by tshark_common.sh
dissector=$(realpath "$1")
server_bin=$(realpath "$2")
client_bin=$(realpath "$3")
fault_lib=$(realpath "$4")
here=$(dirname "$(realpath "$0")")

# shellcheck source-path=SCRIPTDIR source=../lib/private_network.sh
. "$here/../lib/private_network.sh"
enter_private_network "$@"

# shellcheck source-path=SCRIPTDIR source=../lib/scratch.sh
. "$here/../lib/scratch.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/processes.sh
. "$here/../lib/processes.sh"
start_scratch
[ -n "${KEEP_CAPTURES:-}" ] && keep_scratch=1
extra_cleanup() {
    nft delete table ip ugbits_loss 2>/dev/null || true
}
# shellcheck source-path=SCRIPTDIR source=tshark_common.sh
. "$here/tshark_common.sh"
# The checks of the tools and of tshark's set-up are made once, before the
# transfers; each transfer's run of this script (TRANSFER set, see below)
# inherits the private home. tshark's own check runs beside the search for
# free ports below, each a tshark start-up of its own.
if [ -z "${TRANSFER:-}" ]; then
    command -v nft >/dev/null 2>&1 || { echo "FAIL: nft is not installed (Debian package nftables)" >&2; exit 1; }
    if ! command -v dumpcap >/dev/null 2>&1 || ! command -v capinfos >/dev/null 2>&1; then
        echo "FAIL: dumpcap and capinfos (Debian package wireshark-common, which tshark depends on) are missing" >&2
        exit 1
    fi
    private_home
    (require_tshark) &
    tshark_check=$!
    pids+=("$tshark_check")
fi

# tshark hands a UDP datagram to the dissector registered for the lower of its
# two ports first, and the ephemeral ports (32768 to 60999 by default) hold
# some thirty that other dissectors are registered for (37008 for TZSP, for
# one): a client, probe or end mark sent from one of them would be decoded as
# that protocol, its transfer missing from the checks below. This
# namespace's ephemeral ports are put in the widest range of ports above 1023
# that no dissector is registered for (61000 to 65535 with tshark 4.0).
free_port_range() {
    private_tshark -G decodes -X "lua_script:$dissector" 2>/dev/null |
        awk -F'\t' '$1 == "udp.port" { print $2 }' | sort -n | awk '
            BEGIN { last = 1023; widest = 0 }
            $1 > last {
                if ($1 - last - 1 > widest) { widest = $1 - last - 1; low = last + 1; high = $1 - 1 }
                last = $1
            }
            END {
                if (65535 - last > widest) { widest = 65535 - last; low = last + 1; high = 65535 }
                if (widest >= 1000) print low, high
            }'
}
port_range=${PORT_RANGE:-$(free_port_range || true)}
if [ -z "${TRANSFER:-}" ] && ! wait "$tshark_check"; then
    exit 1
fi
if [ -z "$port_range" ]; then
    echo "FAIL: no range of 1000 UDP ports without a dissector of tshark's own to give the client" >&2
    exit 1
fi
if ! sysctl -q -w net.ipv4.ip_local_port_range="$port_range"; then
    echo "FAIL: cannot set net.ipv4.ip_local_port_range to $port_range in the test's namespace" >&2
    exit 1
fi

SERVER_PORT=60019
CHUNK_SIZE=1024
IMAGE_SIZE=1048576
# Probes that show the capture is running: two bytes, no request.
PROBE=XY
# Sent after the transfer: once it shows in the capture, so has everything before.
END_MARK=END-OF-CAPTURE

# wait_for FILE PATTERN SECONDS: until FILE holds a line matching PATTERN
# (FILE may be a capture: -a reads it as text).
wait_for() {
    local file=$1 pattern=$2 tries=$(($3 * 20))
    while [ "$tries" -gt 0 ]; do
        grep -qa -- "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.05
        tries=$((tries - 1))
    done
    return 1
}

send_to_server() { printf '%s' "$1" >/dev/udp/127.0.0.1/$SERVER_PORT; }

# captured DIR: how many packets DIR/capture.pcapng holds so far (0 before
# dumpcap has written its header).
captured() {
    { capinfos -M -c "$1/capture.pcapng" 2>/dev/null || true; } |
        awk 'BEGIN { n = 0 } /^Number of packets/ { n = $NF } END { print n }'
}

# start_capture DIR: dumpcap on lo, writing DIR/capture.pcapng; returns once
# a probe has been captured (nothing else is sent to the server's port before
# the transfer). tshark itself is not needed to capture: its start-up (every
# dissector registered) and its decoding of each packet as it comes would
# only compete with the transfers for the CPU; the captures are decoded once
# the transfer is over. Told to write to standard output, dumpcap flushes
# what it has after each read from the kernel (to a file it names itself,
# only twice a second), so the probe and the end mark reach the file within
# a fraction of a second. The 64 MiB capture buffer holds dozens of whole
# unpaced answers (about 1.1 MB each), so the capture itself loses nothing.
start_capture() {
    local dir=$1
    dumpcap -q -i lo -f "udp port $SERVER_PORT" -B 64 -w - >"$dir/capture.pcapng" 2>"$dir/capture.err" &
    capture_pid=$!
    pids+=("$capture_pid")
    local tries=400
    while [ "$tries" -gt 0 ]; do
        send_to_server "$PROBE"
        [ "$(captured "$dir")" -gt 0 ] && return 0
        kill -0 "$capture_pid" 2>/dev/null || break
        sleep 0.05
        tries=$((tries - 1))
    done
    echo "FAIL: the capture did not start:" >&2
    cat "$dir/capture.err" >&2
    exit 1
}

stop_capture() {
    local dir=$1
    send_to_server "$END_MARK"
    if ! wait_for "$dir/capture.pcapng" "$END_MARK" 20; then
        echo "FAIL: the end mark never showed in the capture" >&2
        exit 1
    fi
    kill -INT "$capture_pid"
    wait "$capture_pid" || true
}

# loss_rules HOOK RULE...: a table of its own that drops what the rules
# match, at the output hook (before the capture sees a datagram) or the input
# hook (after it).
loss_rules() {
    local hook=$1 rules="" rule
    shift
    for rule in "$@"; do
        rules+="        $rule"$'\n'
    done
    nft -f - <<EOF
table ip ugbits_loss {
    chain $hook {
        type filter hook $hook priority 0; policy accept;
$rules    }
}
EOF
}

# drop_once CHUNK...: each listed chunk datagram is dropped the first time it
# reaches the input of the client's side, after the capture has seen it: a
# rule matches while less than 1100 bytes have passed it, which one full
# chunk datagram (1056 bytes with its IP and UDP headers) already uses up.
drop_once() {
    local rules=() k hex
    for k in "$@"; do
        hex=$(printf '%04d' "$k" | od -An -tx1 | tr -d ' \n')
        rules+=("udp sport $SERVER_PORT @th,64,32 0x$hex quota until 1100 bytes drop")
    done
    loss_rules input "${rules[@]}"
}

# The environment the server runs with.
server_env=()

# transfer NAME SIZE: serves a file of SIZE bytes to the client while the
# capture runs; checks that the client ends well with the right file. The
# client's output is left in $captures/NAME/client.out.
captures=${TRANSFER_ROOT:-$scratch}
transfer() {
    local name=$1 size=$2
    local dir=$captures/$name
    mkdir -p "$dir/server" "$dir/client"
    head -c "$size" /dev/urandom >"$dir/server/ugbits.txt"
    (cd "$dir/server" && exec env "${server_env[@]}" "$server_bin") >"$dir/server.out" 2>"$dir/server.err" &
    local server_pid=$!
    pids+=("$server_pid")
    if ! wait_for "$dir/server.out" 'SETUP: Bind Completed' 20; then
        echo "FAIL: $name: the server did not start:" >&2
        cat "$dir/server.err" >&2
        exit 1
    fi
    start_capture "$dir"
    (cd "$dir/client" && exec timeout 120 "$client_bin") >"$dir/client.out" 2>"$dir/client.err" &
    local client_pid=$! status=0
    pids+=("$client_pid")
    fail_point "capture_$name"
    # The capture's decoder starts once the client's first quiet period is
    # over (the client has taken the whole first answer, the one that could
    # overflow its socket), beside any later rounds.
    while running "$client_pid" && ! grep -q '^No messages received' "$dir/client.out"; do
        sleep 0.05
    done
    start_decoder "$dir"
    reap "$client_pid" || status=$?
    stop_capture "$dir"
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    if [ "$status" -ne 0 ]; then
        echo "FAIL: $name: the client exited with status $status:" >&2
        cat "$dir/client.out" "$dir/client.err" >&2
        exit 1
    fi
    cp "$dir/server/ugbits.txt" "$dir/expected"
    truncate -s "$IMAGE_SIZE" "$dir/expected"
    if ! cmp -s "$dir/expected" "$dir/client/received_ugbits.txt"; then
        echo "FAIL: $name: received_ugbits.txt is not the served file" >&2
        exit 1
    fi
}

# start_decoder DIR: the tshark run that decodes DIR/capture.pcapng, started
# while the transfer still runs, so that its start-up (every dissector
# registered, the Lua dissector loaded) is over by the time the capture is;
# it then reads the capture from a pipe, which decode_capture feeds. It
# writes DIR/decoded: one line per datagram: frame, source port, kind,
# datagram length, chunk numbers, payload lengths, entries received, entries
# not received, first chunks not received, datagrams of an offloaded run
# (lists joined by ",": an offloaded run lists each of its chunks), and last
# the Info column of tshark's one-line summary, which the checks of the loss
# and offloaded transfers also read: one decoding gives both.
start_decoder() {
    local dir=$1
    exec {decoder_feed}> >(decode_errors=$dir/tshark.err decode - -T fields -E separator='|' -E aggregator=',' \
        -e frame.number -e udp.srcport -e ugbits.kind -e ugbits.length -e ugbits.chunk.number \
        -e ugbits.chunk.payload_length -e ugbits.request.received -e ugbits.request.not_received \
        -e ugbits.request.first_missing -e ugbits.run.datagrams -e _ws.col.Info >"$dir/decoded")
    decoder_pid=$!
    pids+=("$decoder_pid")
}

# decode_capture NAME: run by the transfer's own run of this script once the
# transfer is over, so that a capture is decoded while the longer transfers
# still run: the whole capture goes to the decoder, which is waited for.
decode_capture() {
    local dir=$captures/$1 status=0
    cat "$dir/capture.pcapng" >&"$decoder_feed" || status=$?
    exec {decoder_feed}>&-
    reap "$decoder_pid" || status=$?
    if [ "$status" -ne 0 ]; then
        echo "FAIL: $1: tshark did not decode the capture (status $status):" >&2
        cat "$dir/tshark.err" >&2
        exit 1
    fi
}
decoded() { cat "$captures/$1/decoded"; }
# summary NAME: "frame N: INFO" for each datagram, INFO being the Info column
# of tshark's one-line summary.
summary() { cut -d'|' -f1,11- "$captures/$1/decoded" | sed 's/^/frame /; s/|/: /'; }

# The awk programs below read the decoded lines; kinds: 0 malformed, 1
# initial send request, 2 retransmit request, 3 chunk datagram.

# check_frames NAME SIZE EXPECTED_SEQUENCE: the whole capture, reduced to one
# token per datagram and compared with EXPECTED_SEQUENCE:
#   probe   a malformed 2-byte datagram to the server (the probes, one or more)
#   INI     the initial send request
#   REQ:r:n:first   a retransmit request of 1028 bytes, r received, n not
#   C:k     chunk k from the server, with the payload length the file gives
#           (each chunk of an offloaded run a token of its own)
#   end     the malformed end mark
# Payload lengths that do not fit the served file show as C:k:BADLENGTH.
check_frames() {
    local name=$1 size=$2 expected=$3
    local actual
    actual=$(decoded "$name" | awk -F'|' -v size="$size" -v chunk_size="$CHUNK_SIZE" -v port="$SERVER_PORT" -v end_length="${#END_MARK}" '
        function expected_payload(k,   left) {
            left = size - (k - 1) * chunk_size
            if (left < 0) left = 0
            return left < chunk_size ? left : chunk_size
        }
        # Consecutive probes show as one token: how many were captured
        # depends on when the capture started.
        function emit(token) {
            if (token != "probe" || last != "probe") print token
            last = token
        }
        $3 == "" { emit("UNDECODED:" $1); next }
        $3 == 0 && $4 == 2 && $2 != port { emit("probe"); next }
        $3 == 0 && $4 == end_length && $2 != port { emit("end"); next }
        $3 == 1 && $4 == 3 { emit("INI"); next }
        $3 == 2 && $4 == 1028 { emit("REQ:" $7 ":" $8 ":" $9); next }
        $3 == 3 && $2 == port {
            n = split($5, numbers, ","); m = split($6, lengths, ",")
            if (n != m) { emit("UNEXPECTED:" $0); next }
            for (i = 1; i <= n; i++) {
                if (lengths[i] == expected_payload(numbers[i])) emit("C:" numbers[i])
                else emit("C:" numbers[i] ":BADLENGTH:" lengths[i])
            }
            next
        }
        { emit("UNEXPECTED:" $0) }
    ' | tr '\n' ' ')
    if [ "$actual" != "$expected" ]; then
        echo "FAIL: $name: the decoded capture differs from the transfer made" >&2
        diff <(tr ' ' '\n' <<<"$expected") <(tr ' ' '\n' <<<"$actual") | head -40 >&2
        exit 1
    fi
}

sequence() { local k; for k in "$@"; do printf 'C:%d ' "$k"; done; }

# A clean transfer of a file that ends inside chunk 1023: chunks 1 to 1022
# are full, 1023 carries 548 bytes and 1024 its header alone.
clean_size=$((1022 * CHUNK_SIZE + 548))
# The short file whose chunks past its end carry no payload: chunk 5 holds
# its last 904 bytes.
short_size=5000
# The chunks the transfer with loss drops once each.
dropped=(1 7 512 1023 1024)

# The five transfers run at once, each in a network namespace of its own:
# this script again, with TRANSFER naming the transfer to make and
# TRANSFER_ROOT the directory to leave it in.
if [ -n "${TRANSFER:-}" ]; then
    case $TRANSFER in
        clean)
            transfer clean "$clean_size"
            ;;
        loss)
            drop_once "${dropped[@]}"
            transfer loss "$IMAGE_SIZE"
            ;;
        random)
            # 5 in 100 chunk datagrams dropped before the capture sees them,
            # in every round. The output hook sees a run of datagrams handed
            # to the kernel in one offload call as one packet, so here the
            # server sends one datagram per message instead (its fallback
            # when the kernel refuses offload, which the fault library makes
            # it do). In a sanitizer build the preloaded library comes before
            # the sanitizer's runtime, which the runtime must be told to
            # accept.
            loss_rules output "udp sport $SERVER_PORT numgen random mod 100 < 5 drop"
            server_env=(LD_PRELOAD="$fault_lib" FAIL_FIRST_CALL=udp_segment
                        ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0")
            transfer random "$IMAGE_SIZE"
            ;;
        offloaded)
            # Loopback as the kernel leaves it: a run handed over in one
            # offload call stays one packet past the output hook and the
            # capture, and is cut into datagrams only on the client's side.
            # Every tenth of the server's packets (runs or single
            # datagrams), the first among them, is dropped before the
            # capture sees it: a random one in ten could drop none of the
            # 17 packets of an answer, and leave no request to check.
            ip link set dev lo gso_max_segs 65535
            loss_rules output "udp sport $SERVER_PORT numgen inc mod 10 0 drop"
            transfer offloaded "$IMAGE_SIZE"
            ;;
        short_runs)
            # The same loopback, nothing dropped, a short file: runs of
            # header-only chunks (4 bytes each) reach the capture whole.
            ip link set dev lo gso_max_segs 65535
            transfer short_runs "$short_size"
            ;;
        *)
            echo "FAIL: no transfer named \"$TRANSFER\"" >&2
            exit 1
            ;;
    esac
    decode_capture "$TRANSFER"
    exit 0
fi
declare -A transfer_pid=()
for name in clean loss random offloaded short_runs; do
    env -u UGBITS_PRIVATE_NETWORK TRANSFER="$name" TRANSFER_ROOT="$scratch" PORT_RANGE="$port_range" \
        bash "$0" "$@" >"$scratch/$name.log" 2>&1 &
    transfer_pid[$name]=$!
    pids+=("$!")
done
# wait_transfer NAME: until that transfer and the decoding of its capture
# are over; each is checked as soon as it is, in this order.
wait_transfer() {
    if ! wait "${transfer_pid[$1]}"; then
        echo "FAIL: the $1 transfer did not complete:" >&2
        cat "$scratch/$1.log" >&2
        exit 1
    fi
}

# --- The clean transfer.
wait_transfer clean
if grep -q 'Total missing chunks' "$scratch/clean/client.out"; then
    echo "FAIL: clean: the client missed chunks without any loss:" >&2
    cat "$scratch/clean/client.out" >&2
    exit 1
fi
check_frames clean "$clean_size" "probe INI $(sequence $(seq 1 1024))end "
echo "clean transfer: 1 initial send request, chunks 1 to 1024 with their lengths, nothing else"

# --- The same with chunks 1, 7, 512, 1023 and 1024 dropped once each. The
# table has no entry for chunk 1024, so the request marks four chunks not
# received while the client counts five; the server resends all five.
wait_transfer loss
printed=$(grep -c 'Total missing chunks' "$scratch/loss/client.out" || true)
if [ "$printed" -ne 1 ] || ! grep -qx 'Total missing chunks: 5, requesting retransmission...' "$scratch/loss/client.out"; then
    echo "FAIL: loss: the client did not report the five dropped chunks in one round:" >&2
    cat "$scratch/loss/client.out" >&2
    exit 1
fi
check_frames loss "$IMAGE_SIZE" "probe INI $(sequence $(seq 1 1024))REQ:1019:4:1,7,512,1023 $(sequence "${dropped[@]}")end "
echo "transfer with loss: the retransmit request marks chunks 1,7,512,1023 not received" \
     "(client: 5 missing, chunk 1024 included), and the answer is exactly the dropped chunks"

# check_requests NAME: the transfer's capture holds exactly the chunks the
# client got (the loss is before the capture), so each retransmit request
# must mark exactly the chunks not seen so far (chunk 1024 has no entry), and
# each count the client printed must be the chunks not seen among all 1024.
# Prints one line per request ("ok ..." when it agrees) and, when every chunk
# 1 to 1024 was seen, "all chunks".
check_requests() {
    local name=$1 printed
    printed=$(sed -n 's/^Total missing chunks: \([0-9]*\), requesting retransmission...$/\1/p' \
        "$scratch/$name/client.out" | paste -sd ' ')
    decoded "$name" | awk -F'|' -v port="$SERVER_PORT" -v printed="$printed" '
        BEGIN { rounds = split(printed, counts, " ") }
        $3 == "" { print "frame " $1 ": not decoded as ugbits"; next }
        $3 == 3 && $2 == port {
            n = split($5, numbers, ",")
            for (i = 1; i <= n; i++)
                if (numbers[i] >= 1 && numbers[i] <= 1024) seen[numbers[i]] = 1
            next
        }
        $3 == 2 {
            request++
            unseen = 0; first = ""; listed = 0
            for (k = 1; k <= 1023; k++) {
                if (k in seen) continue
                unseen++
                if (listed++ < 10) first = first (first == "" ? "" : ",") k
            }
            total = unseen + ((1024 in seen) ? 0 : 1)
            if ($7 != 1023 - unseen || $8 != unseen || $9 != first)
                print "request " request ": decoded " $7 " received, " $8 " not (" $9 "); the capture gives " 1023 - unseen ", " unseen " (" first ")"
            else if (total != counts[request])
                print "request " request ": the capture leaves " total " chunks missing, the client printed " counts[request]
            else
                print "ok " unseen " of 1023 not received, client " counts[request]
        }
        END {
            if (request != rounds) print "requests: " request " decoded, " rounds " printed by the client"
            if (rounds == 0) print "no retransmit request"
            for (k = 1; k <= 1024; k++) if (!(k in seen)) missing++
            if (missing) print missing " of chunks 1 to 1024 never decoded"
            else print "all chunks"
        }'
}

# --- Random loss: 5 in 100 chunk datagrams dropped before the capture sees
# them, in every round.
wait_transfer random
rounds=$(check_requests random)
if grep -qv '^ok \|^all chunks$' <<<"$rounds"; then
    echo "FAIL: random: the retransmit requests do not agree with the capture and the client:" >&2
    echo "$rounds" >&2
    exit 1
fi
echo "transfer with random loss: $(grep -c '^ok ' <<<"$rounds") retransmit requests, each marking exactly the" \
     "chunks not yet captured and agreeing with the count the client printed"

# --- Offloaded runs, every tenth packet dropped. Besides the requests: no packet
# from the server is left as a long chunk datagram, and runs of more than one
# datagram were seen (otherwise the kernel cut them before the capture and
# this case would show nothing new); every chunk of every run carries the
# payload length of the 1 MiB file (1024 bytes each).
wait_transfer offloaded
rounds=$(check_requests offloaded)
if grep -qv '^ok \|^all chunks$' <<<"$rounds" || ! grep -qx 'all chunks' <<<"$rounds"; then
    echo "FAIL: offloaded: the capture of offloaded runs does not agree with the client:" >&2
    echo "$rounds" >&2
    exit 1
fi
runs=$(decoded offloaded | awk -F'|' -v port="$SERVER_PORT" '
    $3 == 3 && $2 == port {
        n = split($5, numbers, ","); m = split($6, lengths, ",")
        if (n != m || ($10 == "" && (n != 1 || $4 > 1028)) || ($10 != "" && $10 != n))
            print "frame " $1 ": " $4 " bytes decoded as " n " chunks with " m " payload lengths (run of " $10 ")"
        for (i = 1; i <= n; i++)
            if (lengths[i] != 1024)
                print "frame " $1 ": chunk " numbers[i] " with " lengths[i] " payload bytes"
        if ($10 > 1) { runs++; datagrams += $10 }
    }
    END { print "runs " runs + 0 " " datagrams + 0 }')
if ! grep -q '^runs [1-9]' <<<"$runs" || [ "$(wc -l <<<"$runs")" -ne 1 ]; then
    echo "FAIL: offloaded: the server's packets were not all decoded as chunks or runs of chunks, or no run was seen:" >&2
    echo "$runs" >&2
    exit 1
fi
if summary offloaded | grep -q 'longer than 1028'; then
    echo "FAIL: offloaded: a packet of the server is still shown as a chunk datagram longer than 1028 bytes:" >&2
    summary offloaded | grep 'longer than 1028' | head -3 >&2
    exit 1
fi
read -r _ run_count run_datagrams <<<"$runs"
echo "transfer with offloaded runs and every tenth packet dropped: every chunk 1 to 1024 decoded," \
     "$run_count offloaded runs holding $run_datagrams chunks, $(grep -c '^ok ' <<<"$rounds") retransmit" \
     "requests agreeing with the capture and the client"
summary offloaded | awk '/offloaded/ && !shown++'

# One decoded line of each kind, as tshark's summary shows them.
summary loss | awk '
    /Malformed/ && !m++ { print; next }
    /Initial send request/ && !i++ { print; next }
    /Retransmit request/ && !r++ { print; next }
    /Chunk [0-9]/ && !c++ { print }'

# --- A 5000-byte file, its runs left whole: every chunk in order with the
# file's payload lengths, and runs of header-only chunks among the packets
# (otherwise the kernel cut them before the capture and this shows nothing).
wait_transfer short_runs
check_frames short_runs "$short_size" "probe INI $(sequence $(seq 1 1024))end "
empty_runs=$(decoded short_runs | awk -F'|' -v port="$SERVER_PORT" '
    $3 == 3 && $2 == port && $10 > 1 && $6 ~ /^0(,0)*$/ { runs++ }
    END { print runs + 0 }')
if [ "$empty_runs" -eq 0 ]; then
    echo "FAIL: short_runs: no offloaded run of header-only chunks was captured:" >&2
    summary short_runs | head -20 >&2
    exit 1
fi
echo "transfer of a $short_size-byte file with offloaded runs: chunks 1 to 1024 in order with their payload" \
     "lengths, $empty_runs runs of header-only chunks among them"
summary short_runs | awk '/offloaded/ && shown++ < 3'
