#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The dissector's reading of hand-made datagrams: every kind, every warning,
# the edges of each field, and how a datagram's side is decided. Each case is
# built byte for byte, wrapped into a capture with text2pcap (one run for
# each stretch of cases between the same two ports), and the decoded fields
# and Info column are compared whole with what they must be.
# Usage: test_decoding.sh DISSECTOR_LUA
set -euo pipefail
# shellcheck disable=SC2034 # read by tshark_common.sh
dissector=$(realpath "$1")
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=../lib/processes.sh
. "$here/../lib/processes.sh"
own_process_group "$@"
scratch=$(mktemp -d)
trap 'end_own_processes; rm -rf "$scratch"' EXIT
# shellcheck source-path=SCRIPTDIR source=tshark_common.sh
. "$here/tshark_common.sh"

# tshark's check of the dissector, building each case's datagram and its hex
# dump, and wrapping each stretch of cases into a capture are jobs run in the
# background while the next cases are read, as many at once as there are
# cores, within the suite's bound (tools/lib/fanout.sh). Each job writes only
# files of its own (the request builder's work file is named after its
# process).
# shellcheck source-path=SCRIPTDIR source=../lib/fanout.sh
. "$here/../lib/fanout.sh"
jobs_limit=$(fanout_width "$(nproc)")
job_pids=()
declare -A job_what=() job_log=()

# start_job WHAT LOG COMMAND...: runs the command in the background once
# fewer than jobs_limit jobs are running (waiting for whichever ends first).
# WHAT names the job in its failure; LOG, if not empty, is the file holding
# what the command said.
start_job() {
    local what=$1 log=$2 pid status
    shift 2
    while [ ${#job_pids[@]} -ge "$jobs_limit" ]; do
        status=0
        wait -n -p pid "${job_pids[@]}" || status=$?
        job_ended "$pid" "$status"
    done
    "$@" &
    job_pids+=("$!")
    job_what[$!]=$what
    job_log[$!]=$log
}

# end_job PID: waits for that job, unless that was done already.
end_job() {
    local pid=$1 other status=0
    for other in "${job_pids[@]}"; do
        if [ "$other" = "$pid" ]; then
            wait "$pid" || status=$?
            job_ended "$pid" "$status"
            return
        fi
    done
}

# job_ended PID STATUS: takes the job that ended off the list; one that
# failed fails the test, naming it, with what it said.
job_ended() {
    local pid=$1 status=$2 kept=() other
    for other in "${job_pids[@]}"; do
        [ "$other" = "$pid" ] || kept+=("$other")
    done
    job_pids=("${kept[@]}")
    if [ "$status" -ne 0 ]; then
        echo "FAIL: ${job_what[$pid]}${job_log[$pid]:+:}"
        [ -z "${job_log[$pid]}" ] || cat "${job_log[$pid]}"
        exit 1
    fi
}

# end_jobs: waits for every job still running.
end_jobs() {
    while [ ${#job_pids[@]} -gt 0 ]; do
        end_job "${job_pids[0]}"
    done
}

# On the way out after a failure, the jobs still running, none of them long,
# are waited for, so that none writes into the scratch directory as it goes.
let_jobs_end() {
    local pid
    for pid in "${job_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
}
trap 'end_own_processes; let_jobs_end; rm -rf "$scratch"' EXIT

# tshark's check is waited for with the last jobs, before the first
# decoding.
private_home
start_job "tshark's check of the dissector failed" "" require_tshark
fail_point decoding
if ! command -v text2pcap >/dev/null 2>&1 || ! command -v mergecap >/dev/null 2>&1; then
    echo "FAIL: text2pcap and mergecap (Debian package wireshark-common, which tshark depends on) are missing" >&2
    exit 1
fi

CLIENT_PORT=40000
SERVER_PORT=60019
# A port pair of neither side, decoded with "Decode As": there only the
# content decides.
OTHER_PORT=5000

# --- Byte builders: each writes one datagram to standard output.

zeros() { head -c "$1" /dev/zero; }
filler() { head -c "$1" /dev/zero | tr '\0' 'x'; }

# byte VALUE: one byte of that decimal value.
byte() {
    # shellcheck disable=SC2059 # the format is the octal escape of the byte
    printf "\\$(printf '%03o' "$1")"
}

# request LENGTH ENTRY0 DEFAULT [K=VALUE...]: "REQ", a zero byte, entry 0,
# entries 1 to 1023 set to DEFAULT except the listed ones, then cut to LENGTH
# bytes or padded with zero bytes up to it. Values are decimal.
request() {
    local length=$1 entry0=$2 default=$3
    shift 3
    local file=$scratch/request.$BASHPID.bin
    { printf 'REQ\0'; byte "$entry0"; head -c 1023 /dev/zero | tr '\0' "\\$(printf '%03o' "$default")"; } >"$file"
    local pair
    for pair in "$@"; do
        byte "${pair#*=}" | dd of="$file" bs=1 seek=$((4 + ${pair%%=*})) conv=notrunc status=none
    done
    if [ "$length" -le 1028 ]; then
        head -c "$length" "$file"
    else
        cat "$file"
        zeros $((length - 1028))
    fi
}

# chunk HEADER PAYLOAD_LENGTH: a header of four characters and that many
# payload bytes.
chunk() { printf '%s' "$1"; filler "$2"; }

# run HEADER:PAYLOAD_LENGTH...: chunk datagrams back to back in one packet,
# as a capture on the server's host shows an offloaded run.
run() {
    local part
    for part in "$@"; do
        chunk "${part%%:*}" "${part#*:}"
    done
}

# joined SEPARATOR WORD...: the words joined by the separator.
joined() {
    local IFS=$1
    shift
    printf '%s' "$*"
}

# --- The cases.

FIELDS=(ugbits.kind ugbits.length ugbits.extra_length ugbits.request.received ugbits.request.not_received
        ugbits.request.first_missing ugbits.request.resent ugbits.chunk.number ugbits.chunk.payload_length
        ugbits.chunk.accepted _ws.col.Info _ws.expert.message ugbits.decided_by)

count=0
: >"$scratch/expected"
: >"$scratch/names"

# The cases not yet wrapped into a capture, all between the same two ports
# (SOURCE,DESTINATION): the files of their hex dumps, in order, and the jobs
# building them.
pending_ports=""
pending_hex=()
pending_builds=()
segments=0

# wrap_pending: once the pending cases are built, one text2pcap run wraps
# them into the next capture of the series seg001.pcap, seg002.pcap...; each
# dump's offsets start again at 0, which opens a new packet.
wrap_pending() {
    [ ${#pending_hex[@]} -eq 0 ] && return 0
    local pid segment
    for pid in "${pending_builds[@]}"; do
        end_job "$pid"
    done
    segments=$((segments + 1))
    printf -v segment '%s/seg%03d' "$scratch" "$segments"
    cat "${pending_hex[@]}" >"$segment.hex"
    start_job "text2pcap could not wrap the cases of $segment.hex" "$segment.log" \
        wrap "$segment" "$pending_ports"
    pending_hex=()
    pending_builds=()
}

# wrap SEGMENT PORTS: text2pcap's capture of SEGMENT.hex, between those
# ports, in SEGMENT.pcap; what it said in SEGMENT.log.
wrap() {
    text2pcap -q -u "$2" "$1.hex" "$1.pcap" >"$1.log" 2>&1
}

# build_case BASE BUILDER...: the builder's datagram in BASE.bin, its hex
# dump in BASE.hex.
build_case() {
    local base=$1
    shift
    "$@" >"$base.bin"
    od -Ax -tx1 -v "$base.bin" >"$base.hex"
}

# case NAME SOURCE_PORT DESTINATION_PORT EXPECTED BUILDER...: EXPECTED is the
# decoded line, the fields above joined by "|" (repeated values by ";").
case_() {
    local name=$1 sport=$2 dport=$3 expected=$4
    shift 4
    count=$((count + 1))
    local base
    printf -v base '%s/%03d' "$scratch" "$count"
    [ "$sport,$dport" = "$pending_ports" ] || wrap_pending
    start_job "case $name: its datagram could not be built" "" build_case "$base" "$@"
    pending_builds+=("${job_pids[-1]}")
    pending_ports=$sport,$dport
    pending_hex+=("$base.hex")
    printf '%s\n' "$expected" >>"$scratch/expected"
    printf '%s\n' "$name" >>"$scratch/names"
}

C=$CLIENT_PORT S=$SERVER_PORT O=$OTHER_PORT

# Initial send requests: the first three bytes decide, anything after them is flagged.
case_ ini                     $C $S '1|3|||||||||Initial send request||port' printf 'INI'
case_ ini_extra_bytes         $C $S '1|6|3||||||||Initial send request, 3 extra bytes|Initial send request with 3 bytes after "INI" (the server ignores them)|port' printf 'INIxyz'

# Retransmit requests: counts over chunks 1 to 1023 (entry 0 names none,
# chunk 1024 has no entry and is always resent); 1 is received, all else not.
case_ req_all_received        $C $S '2|1028||1023|0||1||||Retransmit request, 1028 bytes, 1023 received, 0 not received||port' request 1028 0 1
case_ req_three_missing       $C $S '2|1028||1020|3|7;100;1023|4||||Retransmit request, 1028 bytes, 1020 received, 3 not received (7,100,1023)||port' request 1028 0 1 7=0 100=0 1023=0
case_ req_nothing_received    $C $S '2|1028||0|1023|1;2;3;4;5;6;7;8;9;10|1024||||Retransmit request, 1028 bytes, 0 received, 1023 not received (1,2,3,4,5,6,7,8,9,10,...)||port' request 1028 0 0
case_ req_other_values        $C $S '2|1028||1020|3|1;5;900|4||||Retransmit request, 1028 bytes, 1020 received, 3 not received (1,5,900)||port' request 1028 0 1 1=2 5=255 900=48
case_ req_exactly_ten_missing $C $S '2|1028||1013|10|11;12;13;14;15;16;17;18;19;20|11||||Retransmit request, 1028 bytes, 1013 received, 10 not received (11,12,13,14,15,16,17,18,19,20)||port' request 1028 0 1 11=0 12=0 13=0 14=0 15=0 16=0 17=0 18=0 19=0 20=0
case_ req_entry0_not_zero     $C $S '2|1028||1023|0||1||||Retransmit request, 1028 bytes, 1023 received, 0 not received|Entry 0 is 1, not 0|port' request 1028 1 1
case_ req_tag_alone           $C $S '2|3||0|1023|1;2;3;4;5;6;7;8;9;10|1024||||Retransmit request, 3 bytes, 0 received, 1023 not received (1,2,3,4,5,6,7,8,9,10,...)|Retransmit request of 3 bytes, shorter than 1028: the entries it lacks count as not received|port' printf 'REQ'
case_ req_cut_after_chunk_100 $C $S '2|105||100|923|101;102;103;104;105;106;107;108;109;110|924||||Retransmit request, 105 bytes, 100 received, 923 not received (101,102,103,104,105,106,107,108,109,110,...)|Retransmit request of 105 bytes, shorter than 1028: the entries it lacks count as not received|port' request 105 0 1
case_ req_one_byte_short      $C $S '2|1027||1022|1|1023|2||||Retransmit request, 1027 bytes, 1022 received, 1 not received (1023)|Retransmit request of 1027 bytes, shorter than 1028: the entries it lacks count as not received|port' request 1027 0 1
case_ req_too_long            $C $S '2|1100||1023|0||1||||Retransmit request, 1100 bytes, 1023 received, 0 not received|Retransmit request of 1100 bytes, longer than 1028: the server reads only the first 1028|port' request 1100 0 1
case_ req_separator_not_zero  $C $S '2|1028||1023|0||1||||Retransmit request, 1028 bytes, 1023 received, 0 not received|Byte 3 of a retransmit request is not 0|port' bash -c 'printf "REQ\\001\\000"; head -c 1023 /dev/zero | tr "\\0" "\\1"'

# Chunk datagrams: number and payload length, and what the client makes of them.
case_ chunk_first_full        $S $C '3|1028||||||1|1024|1|Chunk 1, 1024 payload bytes||port' chunk 0001 1024
case_ chunk_last_empty        $S $C '3|4||||||1024|0|1|Chunk 1024, 0 payload bytes||port' chunk 1024 0
case_ chunk_short_payload     $S $C '3|552||||||1023|548|1|Chunk 1023, 548 payload bytes||port' chunk 1023 548
case_ chunk_number_0000       $S $C '3|14||||||0|10|0|Chunk 0, 10 payload bytes [number outside 1 to 1024; dropped by the client]|Chunk number 0 outside 1 to 1024|port' chunk 0000 10
case_ chunk_number_1025       $S $C '3|14||||||1025|10|0|Chunk 1025, 10 payload bytes [number outside 1 to 1024; dropped by the client]|Chunk number 1025 outside 1 to 1024|port' chunk 1025 10
case_ chunk_number_9999       $S $C '3|4||||||9999|0|0|Chunk 9999, 0 payload bytes [number outside 1 to 1024; dropped by the client]|Chunk number 9999 outside 1 to 1024|port' chunk 9999 0
case_ chunk_negative          $S $C '3|14||||||-1|10|0|Chunk "-001" (read as -1), 10 payload bytes [header not four digits; number outside 1 to 1024; dropped by the client]|Chunk header "-001" is not four ASCII digits (read as -1);Chunk number -1 outside 1 to 1024|port' chunk -001 10
case_ chunk_letters           $S $C '3|14||||||0|10|0|Chunk "abcd" (read as 0), 10 payload bytes [header not four digits; number outside 1 to 1024; dropped by the client]|Chunk header "abcd" is not four ASCII digits (read as 0);Chunk number 0 outside 1 to 1024|port' chunk abcd 10
case_ chunk_blank_led         $S $C '3|14||||||12|10|1|Chunk " 12x" (read as 12), 10 payload bytes [header not four digits; taken by the client]|Chunk header " 12x" is not four ASCII digits (read as 12)|port' chunk ' 12x' 10
case_ chunk_too_long          $S $C '3|1029||||||5|1025|0|Chunk 5, 1025 payload bytes [longer than 1028 bytes; dropped by the client]|Chunk datagram of 1029 bytes, longer than 1028|port' chunk 0005 1025

# Offloaded runs: a packet from the server's port made of slices of one size
# that each open with a valid header, the numbers ascending (the last slice
# may be shorter), is decoded slice by slice: two or more 1028-byte slices,
# or 4-byte header-only chunks past the end of a short file, three or more
# of any other one size; anything else longer than 1028 bytes stays one long
# chunk datagram with its warning, and anything else shorter one chunk
# datagram (such as a full chunk whose payload holds a valid header).
full_run=() full_numbers=() full_lengths=() full_taken=()
for k in $(seq 1 63); do
    full_run+=("$(printf '%04d' "$k"):1024") full_numbers+=("$k") full_lengths+=(1024) full_taken+=(1)
done
odd_run=() odd_numbers=() odd_lengths=() odd_taken=()
for k in $(seq 1 2 23); do
    odd_run+=("$(printf '%04d' "$k"):1024") odd_numbers+=("$k") odd_lengths+=(1024) odd_taken+=(1)
done
empty_run=() empty_numbers=() empty_lengths=() empty_taken=()
for k in $(seq 6 63); do
    empty_run+=("$(printf '%04d' "$k"):0") empty_numbers+=("$k") empty_lengths+=(0) empty_taken+=(1)
done
case_ run_header_only_58      $S $C "3|232||||||$(joined ';' "${empty_numbers[@]}")|$(joined ';' "${empty_lengths[@]}")|$(joined ';' "${empty_taken[@]}")|Chunks 0006-0063 (58 datagrams, offloaded)||port" run "${empty_run[@]}"
case_ run_header_only_two     $S $C '3|8||||||1023;1024|0;0|1;1|Chunks 1023-1024 (2 datagrams, offloaded)||port' run 1023:0 1024:0
case_ run_of_100_byte_slices  $S $C '3|300||||||10;11;12|96;96;96|1;1;1|Chunks 0010-0012 (3 datagrams, offloaded)||port' run 0010:96 0011:96 0012:96
case_ run_short_last_slice    $S $C '3|208||||||20;21;22|96;96;4|1;1;1|Chunks 0020-0022 (3 datagrams, offloaded)||port' run 0020:96 0021:96 0022:4
case_ two_slices_other_size   $S $C '3|108||||||20|104|1|Chunk 20, 104 payload bytes||port' run 0020:96 0021:4
case_ payload_reads_as_header $S $C '3|1028||||||390|1024|1|Chunk 390, 1024 payload bytes||port' bash -c 'printf 0390; head -c 967 /dev/zero | tr "\0" x; printf 0744; head -c 53 /dev/zero | tr "\0" x'
case_ headers_descending      $S $C '3|8||||||7|4|1|Chunk 7, 4 payload bytes||port' run 0007:0 0006:0
case_ headers_repeated        $S $C '3|8||||||7|4|1|Chunk 7, 4 payload bytes||port' run 0007:0 0007:0
case_ run_of_63               $S $C "3|64764||||||$(joined ';' "${full_numbers[@]}")|$(joined ';' "${full_lengths[@]}")|$(joined ';' "${full_taken[@]}")|Chunks 0001-0063 (63 datagrams, offloaded)||port" run "${full_run[@]}"
case_ run_of_two              $S $C '3|2056||||||500;501|1024;1024|1;1|Chunks 0500-0501 (2 datagrams, offloaded)||port' run 0500:1024 0501:1024
case_ run_last_slice_shorter  $S $C '3|2608||||||1021;1022;1023|1024;1024;548|1;1;1|Chunks 1021-1023 (3 datagrams, offloaded)||port' run 1021:1024 1022:1024 1023:548
case_ run_last_header_only    $S $C '3|1032||||||1023;1024|1024;0|1;1|Chunks 1023-1024 (2 datagrams, offloaded)||port' run 1023:1024 1024:0
case_ run_not_consecutive     $S $C '3|4112||||||1;7;8;512|1024;1024;1024;1024|1;1;1;1|Chunks 0001,0007-0008,0512 (4 datagrams, offloaded)||port' run 0001:1024 0007:1024 0008:1024 0512:1024
case_ run_many_stretches      $S $C "3|12336||||||$(joined ';' "${odd_numbers[@]}")|$(joined ';' "${odd_lengths[@]}")|$(joined ';' "${odd_taken[@]}")|Chunks 0001,0003,0005,0007,0009,0011,0013,0015,0017,0019,... (12 datagrams, offloaded)||port" run "${odd_run[@]}"
case_ long_bad_second_header  $S $C '3|1042||||||5|1038|0|Chunk 5, 1038 payload bytes [longer than 1028 bytes; dropped by the client]|Chunk datagram of 1042 bytes, longer than 1028|port' run 0005:1024 abcd:10
case_ long_second_number_0000 $S $C '3|1042||||||5|1038|0|Chunk 5, 1038 payload bytes [longer than 1028 bytes; dropped by the client]|Chunk datagram of 1042 bytes, longer than 1028|port' run 0005:1024 0000:10
case_ long_second_number_1025 $S $C '3|1042||||||5|1038|0|Chunk 5, 1038 payload bytes [longer than 1028 bytes; dropped by the client]|Chunk datagram of 1042 bytes, longer than 1028|port' run 0005:1024 1025:10
case_ long_second_blank_led   $S $C '3|1042||||||5|1038|0|Chunk 5, 1038 payload bytes [longer than 1028 bytes; dropped by the client]|Chunk datagram of 1042 bytes, longer than 1028|port' run 0005:1024 ' 006:10'
case_ long_first_header_bad   $S $C '3|2056||||||0|2052|0|Chunk "x001" (read as 0), 2052 payload bytes [header not four digits; number outside 1 to 1024; longer than 1028 bytes; dropped by the client]|Chunk datagram of 2056 bytes, longer than 1028;Chunk header "x001" is not four ASCII digits (read as 0);Chunk number 0 outside 1 to 1024|port' run x001:1024 0002:1024
case_ long_last_slice_3_bytes $S $C '3|1031||||||1|1027|0|Chunk 1, 1027 payload bytes [longer than 1028 bytes; dropped by the client]|Chunk datagram of 1031 bytes, longer than 1028|port' bash -c 'printf 0001; head -c 1024 /dev/zero | tr "\0" x; printf 000'
case_ long_not_from_server    $O $((O + 1)) '3|2056||||||1|2052|0|Chunk 1, 2052 payload bytes [longer than 1028 bytes; dropped by the client]|Chunk datagram of 2056 bytes, longer than 1028|content' run 0001:1024 0002:1024

# Malformed: too short for its side, or no request at all.
case_ to_server_two_bytes     $C $S '0|2|||||||||Malformed: 2 bytes to the server, too short for a request|Malformed: 2 bytes to the server, too short for a request|port' printf 'IN'
case_ to_server_unknown_tag   $C $S '0|5|||||||||Malformed: 5 bytes to the server opening with "HEL", neither request (the server drops it)|Malformed: 5 bytes to the server opening with "HEL", neither request (the server drops it)|port' printf 'HELLO'
case_ to_server_a_chunk       $C $S '0|7|||||||||Malformed: 7 bytes to the server opening with "000", neither request (the server drops it)|Malformed: 7 bytes to the server opening with "000", neither request (the server drops it)|port' printf '0007abc'
case_ from_server_three_bytes $S $C '0|3|||||||||Malformed: 3 bytes from the server, too short for a chunk header|Malformed: 3 bytes from the server, too short for a chunk header|port' printf '001'
case_ from_server_unprintable $S $C '3|6||||||0|2|0|Chunk "...." (read as 0), 2 payload bytes [header not four digits; number outside 1 to 1024; dropped by the client]|Chunk header "...." is not four ASCII digits (read as 0);Chunk number 0 outside 1 to 1024|port' printf '\001\002\377\000ab'

# The ports do not tell (both the server's, or neither): the content decides.
case_ both_ports_ini          $S $S '1|3|||||||||Initial send request||content' printf 'INI'
case_ both_ports_chunk        $S $S '3|7||||||3|3|1|Chunk 3, 3 payload bytes||content' chunk 0003 3
case_ decode_as_request       $((O + 1)) $O '2|1028||1022|1|512|2||||Retransmit request, 1028 bytes, 1022 received, 1 not received (512)||content' request 1028 0 1 512=0
case_ decode_as_chunk         $O $((O + 1)) '3|1028||||||42|1024|1|Chunk 42, 1024 payload bytes||content' chunk 0042 1024
case_ decode_as_too_short     $O $((O + 1)) '0|3|||||||||Malformed: 3 bytes, neither a request nor a chunk datagram|Malformed: 3 bytes, neither a request nor a chunk datagram|content' printf 'abc'

# --- One capture of all cases, in order, decoded in one run.
wrap_pending
# The last case alone as well, for the decoding with the server's port moved
# (below).
printf -v last '%s/%03d' "$scratch" "$count"
start_job "text2pcap could not wrap the last case, $last.hex" "$last.log" wrap "$last" "$pending_ports"
end_jobs
mergecap -a -w "$scratch/all.pcap" "$scratch"/seg[0-9][0-9][0-9].pcap
field_args=()
for field in "${FIELDS[@]}"; do
    field_args+=(-e "$field")
done

# The server's port is a preference: with it moved, a datagram from the new
# port is a chunk datagram by its port, whatever it holds. The last case
# alone (between the ports of the last stretch) is decoded so while the run
# over all cases goes on: each run is a tshark start-up of its own.
(
    decode_errors=$scratch/moved.err
    decode "$last.pcap" -o "ugbits.port:$OTHER_PORT" -T fields \
        -e ugbits.kind -e _ws.col.Info -e ugbits.decided_by >"$scratch/moved"
) &
moved_decode=$!

decode "$scratch/all.pcap" -d "udp.port==$OTHER_PORT,ugbits" -T fields -E separator='|' -E aggregator=';' \
    "${field_args[@]}" >"$scratch/actual"

failures=0
if [ "$(wc -l <"$scratch/actual")" -ne "$count" ]; then
    echo "FAIL: $count datagrams built, $(wc -l <"$scratch/actual") decoded:"
    cat "$scratch/actual" "$scratch/tshark.err"
    exit 1
fi
while IFS=$'\t' read -r name expected actual; do
    if [ "$expected" != "$actual" ]; then
        echo "FAIL: $name"
        echo "  expected: $expected"
        echo "  decoded:  $actual"
        failures=$((failures + 1))
    fi
done < <(paste "$scratch/names" "$scratch/expected" "$scratch/actual")

wait "$moved_decode"
moved=$(cat "$scratch/moved")
if [ "$moved" != $'0\tMalformed: 3 bytes from the server, too short for a chunk header\tport' ]; then
    echo "FAIL: with the port preference at $OTHER_PORT, the datagram from that port decoded as: $moved"
    failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures of $((count + 1)) decoding checks failed"
    exit 1
fi
echo "all $((count + 1)) decoding checks passed"
