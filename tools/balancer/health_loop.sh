#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Keeps the balancer's map of live servers up to date.
#
#   health_loop.sh [-n ITERATIONS] [-s STOP_FILE] [-t TIMEOUT_MS] [-p PROBE] [-c] SERVER...
#
# Every second it probes each SERVER (an IPv4 address) with ugbits-probe, all
# at once, and when the set of servers that answered has changed it replaces
# the elements of the map "backends" in table ip ugbits_balancer (see
# balancer.nft) in one nft transaction: each bucket goes to its own server
# (bucket b to SERVER number b mod N, counting from 0) while that one answers,
# and the buckets of a server that does not answer are shared out evenly among
# those that do. So a dead server is out of the map within about a second
# plus the time-out, it gets its own buckets back as soon as it answers again,
# and the other servers' clients never move. When no server answers at all
# the map is left as it is: there is nowhere better to send requests.
#
# Options:
#   -n ITERATIONS  stop after that many rounds of probes (default: never)
#   -s STOP_FILE   stop once this file exists (seen within 0.1 s between
#                  rounds)
#   -t TIMEOUT_MS  each probe's time-out (default 500; keep it under 1000)
#   -p PROBE       the probe program (default: ugbits-probe on the PATH)
#   -c             also delete the connection-tracking entries of a server
#                  that stops answering (conntrack -D), for a balancer that
#                  uses dnat (see balancer_conntrack.nft)
# Prints one line per change: "health: SERVER up" or "health: SERVER down
# (the probe's message)". Exits 0 when told to stop, 1 when nft fails, 2 on
# a usage error. Needs root (nft) and, with -c, conntrack.
set -uo pipefail

TABLE="ip ugbits_balancer"
MAP=backends

usage() {
    echo "usage: health_loop.sh [-n ITERATIONS] [-s STOP_FILE] [-t TIMEOUT_MS] [-p PROBE] [-c] SERVER..." >&2
    exit 2
}

# bucket_elements BUCKETS SERVERS LIVE: the map's elements, "0 : a, 1 : b,
# ...", for BUCKETS buckets, SERVERS the blank-separated list of all servers
# and LIVE those of them that answer (at least one).
bucket_elements() {
    local buckets=$1 servers live
    read -r -a servers <<<"$2"
    read -r -a live <<<"$3"
    local n=${#servers[@]} l=${#live[@]} b home target elements="" s
    for ((b = 0; b < buckets; b++)); do
        home=${servers[b % n]}
        target=""
        for s in "${live[@]}"; do
            [ "$s" = "$home" ] && target=$home
        done
        # A dead server's buckets are b = home + k n, k = 0, 1, ...: k picks
        # a live server in turn.
        [ -n "$target" ] || target=${live[(b / n) % l]}
        elements+="${elements:+, }$b : $target"
    done
    printf '%s\n' "$elements"
}

# The number of buckets: the modulus of the hash in the loaded ruleset.
read_bucket_count() {
    nft list chain "$TABLE" prerouting 2>/dev/null |
        sed -n 's/.*jhash ip saddr \. udp sport mod \([0-9][0-9]*\) map @'"$MAP"'.*/\1/p' | head -n 1
}

# replace_map ELEMENTS: the map's elements replaced in one transaction.
replace_map() {
    nft -f - <<RULES
flush map $TABLE $MAP
add element $TABLE $MAP { $1 }
RULES
}

# forget_connections SERVER: the connection-tracking entries of requests
# that were sent on to SERVER, so that a client's next request is balanced
# anew.
forget_connections() {
    local out status=0
    out=$(conntrack -D -p udp --reply-src "$1" --reply-port-src 60019 2>&1) || status=$?
    # conntrack exits 1 when it found nothing to delete.
    if [ "$status" -ne 0 ] && ! grep -q ' 0 flow entries have been deleted' <<<"$out"; then
        echo "health: cannot delete the connection-tracking entries of $1: $out" >&2
    fi
}

main() {
    local iterations=0 stop_file="" timeout_ms=500 probe=ugbits-probe forget=0 opt
    while getopts ':n:s:t:p:c' opt; do
        case $opt in
            n) iterations=$OPTARG ;;
            s) stop_file=$OPTARG ;;
            t) timeout_ms=$OPTARG ;;
            p) probe=$OPTARG ;;
            c) forget=1 ;;
            *) usage ;;
        esac
    done
    shift $((OPTIND - 1))
    [ $# -ge 1 ] || usage
    [[ $iterations =~ ^[0-9]+$ ]] || usage
    local servers=("$@") s
    for s in "${servers[@]}"; do
        [[ $s =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || usage
    done
    command -v "$probe" >/dev/null 2>&1 || { echo "health: no probe program \"$probe\"" >&2; exit 2; }

    local buckets
    buckets=$(read_bucket_count)
    if [ -z "$buckets" ]; then
        echo "health: no balancing rule (jhash ... map @$MAP) in table $TABLE; load balancer.nft first" >&2
        exit 1
    fi

    local scratch
    scratch=$(mktemp -d) || exit 1
    # shellcheck disable=SC2064 # the directory is known now
    trap "rm -rf '$scratch'" EXIT
    trap 'exit 0' TERM INT

    local rounds=0 applied="" live next now pause i status
    local -a pids=()
    local -A was_up=()
    while :; do
        [ -n "$stop_file" ] && [ -e "$stop_file" ] && break
        next=$((${EPOCHREALTIME//[!0-9]/} + 1000000))
        for i in "${!servers[@]}"; do
            "$probe" -t "$timeout_ms" "${servers[i]}" 2>"$scratch/$i.err" &
            pids[i]=$!
        done
        live=""
        for i in "${!servers[@]}"; do
            status=0
            wait "${pids[i]}" || status=$?
            s=${servers[i]}
            if [ "$status" -eq 0 ]; then
                live+="${live:+ }$s"
                [ "${was_up[$s]:-}" = 1 ] || echo "health: $s up"
                was_up[$s]=1
            else
                if [ "${was_up[$s]:-}" != 0 ]; then
                    echo "health: $s down ($(head -n 1 "$scratch/$i.err"))"
                    [ "$forget" -eq 1 ] && forget_connections "$s"
                fi
                was_up[$s]=0
            fi
        done
        if [ -n "$live" ] && [ "$live" != "$applied" ]; then
            if ! replace_map "$(bucket_elements "$buckets" "${servers[*]}" "$live")"; then
                echo "health: cannot update map $MAP in table $TABLE" >&2
                exit 1
            fi
            applied=$live
        elif [ -z "$live" ] && [ "$applied" != none ]; then
            echo "health: no server answers; the map is left as it is"
            applied=none
        fi
        rounds=$((rounds + 1))
        [ "$iterations" -gt 0 ] && [ "$rounds" -ge "$iterations" ] && break
        # The pause until the next round, in steps of at most 0.1 s so that
        # the stop file ends it soon.
        now=${EPOCHREALTIME//[!0-9]/}
        while [ "$now" -lt "$next" ]; do
            [ -n "$stop_file" ] && [ -e "$stop_file" ] && break 2
            pause=$((next - now))
            [ "$pause" -gt 100000 ] && pause=100000
            sleep "$(printf '0.%06d' "$pause")"
            now=${EPOCHREALTIME//[!0-9]/}
        done
    done
    exit 0
}

# Sourced (by the tests) it only defines the functions.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    main "$@"
fi
