#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Keeps the balancer's map of live servers up to date.
#
#   health_loop.sh [-n ROUNDS] [-s STOP_FILE] [-w PID_FILE] [-i INTERVAL_MS]
#                  [-t TIMEOUT_MS] [-d DOWN_AFTER_MS] [-p PROBE] [-c] SERVER...
#
# Every interval (a second) it starts ugbits-probe on each SERVER (an IPv4
# address), without waiting for the probes still out: each probe may wait
# long, a server's queue of requests ahead of it being long under load, and
# a slow server must not hold up the others' checks nor its own next probe.
# What each probe says decides at once when it ends:
#   - an answer (status 0): the server is up, back in the map if it was out;
#   - a refusal, no way to reach it, a wrong answer (status 1, or anything
#     but 0 and 3): the server is down, out of the map at once;
#   - no answer within the time-out (status 3): nothing yet. A busy server is
#     silent too; the server is down only once no probe has been answered for
#     DOWN_AFTER_MS (15 s: more than two of the clients' 5-s quiet periods,
#     so that the waves of retransmit requests of a crowd do not count).
# When the set of servers that are up has changed, it replaces the elements
# of the map "backends" in table ip ugbits_balancer (see balancer.nft) in
# one nft transaction: each bucket goes to its own server (bucket b to
# SERVER number b mod N, counting from 0) while that one is up, and the
# buckets of a server that is down are shared out evenly among those that
# are up. So a server whose process died is out of the map within an
# interval, it gets its own buckets back as soon as it answers again, and
# the other servers' clients never move. When no server is up the map is
# left as it is: there is nowhere better to send requests.
#
# Options:
#   -n ROUNDS         stop after that many rounds of probes, once their
#                     probes have ended (default: never)
#   -s STOP_FILE      stop once this file exists (seen within 0.05 s)
#   -w PID_FILE       write the loop's process ID there, removed when it
#                     stops: "kill $(cat PID_FILE)" stops it from any shell
#   -i INTERVAL_MS    how often each server is probed (default 1000)
#   -t TIMEOUT_MS     each probe's time-out (default 5000)
#   -d DOWN_AFTER_MS  how long a server may leave every probe unanswered
#                     before it is down (default 15000)
#   -p PROBE          the probe program (default: ugbits-probe on the PATH)
#   -c                also delete the connection-tracking entries of a server
#                     that goes down (conntrack -D), for a balancer that uses
#                     dnat (see balancer_conntrack.nft)
# Prints one line per change: "health: SERVER up" or "health: SERVER down
# (the reason)". Exits 0 when told to stop (STOP_FILE, SIGTERM, SIGINT, or
# after ROUNDS), 1 when nft fails, 2 on a usage error. Needs root (nft) and,
# with -c, conntrack.
set -uo pipefail

TABLE="ip ugbits_balancer"
MAP=backends

USAGE="usage: health_loop.sh [-n ROUNDS] [-s STOP_FILE] [-w PID_FILE] [-i INTERVAL_MS] [-t TIMEOUT_MS] \
[-d DOWN_AFTER_MS] [-p PROBE] [-c] SERVER..."

usage() {
    echo "$USAGE" >&2
    exit 2
}

# next_state STATE STATUS SILENT_US DOWN_AFTER_US: a server's state (up,
# down or unknown, before its first verdict) after a probe that ended with
# STATUS ("none" when no probe ended, and only the time passes), SILENT_US
# microseconds after its last answer (or the loop's start).
next_state() {
    local state=$1 status=$2 silent_us=$3 down_after_us=$4
    case $status in
        0) echo up ;;
        3 | none)
            if [ "$state" != down ] && [ "$silent_us" -ge "$down_after_us" ]; then
                echo down
            else
                echo "$state"
            fi
            ;;
        *) echo down ;;
    esac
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
    local rounds_wanted=0 stop_file="" pid_file="" interval_ms=1000 timeout_ms=5000 down_after_ms=15000
    local probe=ugbits-probe forget=0 opt
    while getopts ':n:s:w:i:t:d:p:c' opt; do
        case $opt in
            n) rounds_wanted=$OPTARG ;;
            s) stop_file=$OPTARG ;;
            w) pid_file=$OPTARG ;;
            i) interval_ms=$OPTARG ;;
            t) timeout_ms=$OPTARG ;;
            d) down_after_ms=$OPTARG ;;
            p) probe=$OPTARG ;;
            c) forget=1 ;;
            *) usage ;;
        esac
    done
    shift $((OPTIND - 1))
    [ $# -ge 1 ] || usage
    [[ $rounds_wanted =~ ^[0-9]+$ ]] || usage
    local n
    for n in "$interval_ms" "$timeout_ms" "$down_after_ms"; do
        [[ $n =~ ^[1-9][0-9]{0,7}$ ]] || usage
    done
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
    # The probes still out, by sequence number (so in the order they were
    # started): their PIDs and the index of the server each one asks.
    local -a out_pid=() out_server=()
    # shellcheck disable=SC2317 # runs through the trap
    end_loop() {
        local pid
        for pid in "${out_pid[@]}"; do kill "$pid" 2>/dev/null || true; done
        rm -rf "$scratch"
        if [ -n "$pid_file" ] && [ "$(cat "$pid_file" 2>/dev/null)" = "$$" ]; then rm -f "$pid_file"; fi
    }
    trap end_loop EXIT
    # A signal only marks the loop to stop at its next pass (within 0.05 s):
    # bash can crash when a trap exits while a timed read is under way.
    STOP_SIGNALLED=0
    trap 'STOP_SIGNALLED=1' TERM INT
    if [ -n "$pid_file" ] && ! echo "$$" >"$pid_file"; then
        echo "health: cannot write the process ID to $pid_file" >&2
        exit 1
    fi

    # Waits between passes without a process of their own: a read that times
    # out on a pipe nobody writes to.
    local pause_fd
    exec {pause_fd}<> <(:)

    local started rounds=0 next_round applied="" live all_down now k i status reason
    started=${EPOCHREALTIME//[!0-9]/}
    next_round=$started
    local -a state=() last_answer=() last_silence=()
    for i in "${!servers[@]}"; do
        state[i]=unknown
        last_answer[i]=$started
        last_silence[i]=""
    done
    local -i seq=0
    local silence_text="$down_after_ms ms"
    [ $((down_after_ms % 1000)) -ne 0 ] || silence_text="$((down_after_ms / 1000)) s"
    # verdict I STATUS REASON: what the outcome makes of server I, said when
    # it changes.
    verdict() {
        local i=$1 status=$2 reason=$3 new
        [ "$status" = 0 ] && last_answer[i]=$now
        # Most passes change nothing: spare them the subshell.
        if [ "$status" = none ] && { [ "${state[i]}" = down ] ||
            [ $((now - last_answer[i])) -lt $((down_after_ms * 1000)) ]; }; then
            return 0
        fi
        new=$(next_state "${state[i]}" "$status" $((now - last_answer[i])) $((down_after_ms * 1000)))
        [ "$new" = "${state[i]}" ] && return 0
        state[i]=$new
        if [ "$new" = up ]; then
            echo "health: ${servers[i]} up"
        else
            echo "health: ${servers[i]} down ($reason)"
            [ "$forget" -eq 1 ] && forget_connections "${servers[i]}"
        fi
    }

    while :; do
        [ "$STOP_SIGNALLED" -eq 0 ] || break
        [ -n "$stop_file" ] && [ -e "$stop_file" ] && break
        now=${EPOCHREALTIME//[!0-9]/}
        if [ "$now" -ge "$next_round" ] && { [ "$rounds_wanted" -eq 0 ] || [ "$rounds" -lt "$rounds_wanted" ]; }; then
            for i in "${!servers[@]}"; do
                seq+=1
                "$probe" -t "$timeout_ms" "${servers[i]}" 2>"$scratch/$seq.err" &
                out_pid[seq]=$!
                out_server[seq]=$i
            done
            rounds=$((rounds + 1))
            next_round=$((next_round + interval_ms * 1000))
            # Late (a stopped loop, a slow machine): the next round an
            # interval from now, not a burst of the rounds missed.
            [ "$next_round" -gt "$now" ] || next_round=$((now + interval_ms * 1000))
        fi

        # The probes that ended since, in the order they were started.
        for k in "${!out_pid[@]}"; do
            kill -0 "${out_pid[k]}" 2>/dev/null && continue
            status=0
            wait "${out_pid[k]}" || status=$?
            i=${out_server[k]}
            unset "out_pid[k]" "out_server[k]"
            reason=""
            read -r reason <"$scratch/$k.err" || true
            rm -f "$scratch/$k.err"
            [ -n "$reason" ] || reason="probe exit status $status"
            if [ "$status" = 3 ]; then
                last_silence[i]=$reason
                reason="no answer for $silence_text: $reason"
            fi
            verdict "$i" "$status" "$reason"
        done
        # Silence long enough is down, whether or not a probe just ended.
        for i in "${!servers[@]}"; do
            verdict "$i" none "no answer for $silence_text: ${last_silence[i]:-no probe ended}"
        done

        live=""
        all_down=1
        for i in "${!servers[@]}"; do
            [ "${state[i]}" = up ] && live+="${live:+ }${servers[i]}"
            [ "${state[i]}" = down ] || all_down=0
        done
        if [ -n "$live" ] && [ "$live" != "$applied" ]; then
            if ! replace_map "$(bucket_elements "$buckets" "${servers[*]}" "$live")"; then
                echo "health: cannot update map $MAP in table $TABLE" >&2
                exit 1
            fi
            applied=$live
        elif [ -z "$live" ] && [ "$applied" != none ] && [ "$all_down" -eq 1 ]; then
            echo "health: no server answers; the map is left as it is"
            applied=none
        fi
        if [ "$rounds_wanted" -gt 0 ] && [ "$rounds" -ge "$rounds_wanted" ] && [ ${#out_pid[@]} -eq 0 ]; then
            break
        fi
        read -r -t 0.05 -u "$pause_fd" _ || true
    done
    exit 0
}

# Sourced (by the tests) it only defines the functions.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    main "$@"
fi
