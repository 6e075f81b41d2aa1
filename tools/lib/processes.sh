# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by scripts that look at processes they did not start themselves,
# and by the tests (through scratch.sh) to end every process they started.
#
# running PID: the process runs. A zombie does not: it has ended and holds
# nothing but its process ID until its parent reaps it (the parent of a
# process whose own parent has gone is init, which may take a second or two
# to get round to it). Its state is read once, so that a reaping between two
# looks cannot make a process that is gone look alive.
running() {
    local stat=""
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    # The state follows the command name, which is in parentheses.
    stat=${stat##*) }
    [ -n "$stat" ] && [ "${stat%% *}" != Z ]
}

# own_process_group "$@": makes the calling script the leader of a process
# group of its own, re-running it (with its arguments) under setsid where it
# is not one already: a script run by CTest or by another script shares its
# parent's group, one run from an interactive shell leads its own. Every
# process it then starts stays in that group unless it leaves it itself, so
# end_own_processes finds them all, also those started by a helper that has
# since exited (whose children belong to init). Call it before anything is
# started.
own_process_group() {
    [ "$(process_group_of $$)" = "$$" ] || exec setsid bash "$0" "$@"
}

# process_group_of PID: the process group of that process (empty when it has
# gone).
process_group_of() {
    local stat=""
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
    stat=${stat##*) }
    # state, parent, process group
    read -r _ _ stat _ <<<"$stat"
    echo "$stat"
}

# own_processes: sets own_pids to every running process of this script's
# process group but the script itself (nothing unless it leads the group).
own_processes() {
    own_pids=()
    local stat rest pid state group
    [ "$(process_group_of $$)" = "$$" ] || return 0
    for stat in /proc/[0-9]*/stat; do
        read -r rest 2>/dev/null <"$stat" || continue
        pid=${rest%% *}
        rest=${rest##*) }
        read -r state _ group _ <<<"$rest"
        [ "$group" = "$$" ] && [ "$pid" != "$$" ] && [ "$pid" != "$BASHPID" ] && [ "$state" != Z ] &&
            own_pids+=("$pid")
    done
    return 0
}

# end_own_processes: ends every process of the script's own process group
# but the script: TERM, up to 3 s for them to go, then KILL for the rest;
# reaps those that are its children. For the clean-up on every way out
# (tools/lib/scratch.sh runs it last), so that a test stopped half-way
# leaves nothing running, whatever helper started what.
end_own_processes() {
    local pid
    own_processes
    [ ${#own_pids[@]} -gt 0 ] || return 0
    kill -TERM "${own_pids[@]}" 2>/dev/null || true
    await_or_kill 60 "${own_pids[@]}"
    for pid in "${own_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    # Processes started while the first ones were being ended.
    own_processes
    [ ${#own_pids[@]} -eq 0 ] || kill -KILL "${own_pids[@]}" 2>/dev/null || true
    return 0
}

# await_or_kill TRIES PID...: waits up to TRIES twentieths of a second for
# every PID to end, then kills the ones left.
await_or_kill() {
    local tries=$1 pid left
    shift
    while :; do
        left=()
        for pid in "$@"; do running "$pid" && left+=("$pid"); done
        [ ${#left[@]} -gt 0 ] || return 0
        tries=$((tries - 1))
        if [ "$tries" -le 0 ]; then
            kill -KILL "${left[@]}" 2>/dev/null || true
            return 0
        fi
        sleep 0.05
    done
}

# fail_point NAME: where a test stops on purpose, as a failed check there
# would stop it, when UGBITS_TEST_FAIL_AT is NAME: for the test of the
# clean-up (tools/balancer/test_cleanup.sh), which counts what is left.
fail_point() {
    if [ "${UGBITS_TEST_FAIL_AT:-}" = "$1" ]; then
        echo "FAIL: stopped on purpose at $1 (UGBITS_TEST_FAIL_AT)" >&2
        exit 1
    fi
}
