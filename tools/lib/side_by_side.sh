# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2154 # $scratch, set by the caller
# Sourced by test scripts whose modes spend their time waiting (for the
# clients' quiet periods, for time-outs): runs them at once, each in a
# process of its own (that enters a network namespace of its own), so that
# together they take about as long as the longest one. Each mode's output
# is kept apart and printed under its name once it has ended.
#
#   start_mode NAME CMD...  runs CMD in the background, its output (both
#                           streams) in $scratch/NAME.log
#   end_modes               waits for each mode in the order they were
#                           started and prints "=== NAME: passed" or a FAIL
#                           line naming it, then its output, indented;
#                           returns 1 when any mode failed. The modes it
#                           waited for are then forgotten, so that a script
#                           can run its modes in turns (start_mode and
#                           end_modes again)
#   stop_modes              for extra_cleanup: ends the modes still running
#                           (a time-out, an interrupt) and prints what each
#                           one had said
#
#   begin_modes             makes $scratch (scratch.sh's start_scratch),
#                           whose clean-up ends the modes still running
#
# Needs $scratch, a directory (begin_modes, or scratch.sh's start_scratch,
# makes one). The script must start its modes before it enters a private
# network itself: a mode run from within that network would take it for its
# own.

# shellcheck source-path=SCRIPTDIR source=scratch.sh
. "$(dirname "${BASH_SOURCE[0]}")/scratch.sh"

declare -A MODE_PID=()
MODE_NAMES=()

start_mode() {
    local name=$1
    shift
    "$@" >"$scratch/$name.log" 2>&1 </dev/null &
    MODE_PID[$name]=$!
    MODE_NAMES+=("$name")
}

end_modes() {
    local name bad=0
    for name in "${MODE_NAMES[@]}"; do
        if wait "${MODE_PID[$name]}"; then
            echo "=== $name: passed"
        else
            echo "FAIL: $name (its output follows)" >&2
            bad=1
        fi
        unset "MODE_PID[$name]"
        sed 's/^/    /' "$scratch/$name.log"
    done
    MODE_NAMES=()
    return "$bad"
}

stop_modes() {
    local name
    for name in "${MODE_NAMES[@]}"; do
        [ -n "${MODE_PID[$name]:-}" ] || continue
        kill "${MODE_PID[$name]}" 2>/dev/null || true
        wait "${MODE_PID[$name]}" 2>/dev/null || true
        unset "MODE_PID[$name]"
        echo "FAIL: $name stopped before it ended; its output so far:" >&2
        sed 's/^/    /' "$scratch/$name.log" >&2
    done
}

begin_modes() {
    start_scratch
    # shellcheck disable=SC2317 # runs through the trap
    extra_cleanup() { stop_modes; }
}
