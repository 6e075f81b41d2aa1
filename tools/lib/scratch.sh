# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by test scripts: a scratch directory and the processes the script
# starts, both gone when it ends however it ends.
#
# start_scratch: sets scratch to a new temporary directory and pids to an
# empty list. On every way out each process in pids is ended and reaped,
# then the function extra_cleanup runs if the script defines one, then every
# other process of the script's own process group is ended (processes.sh;
# for a script that leads one), then the directory is removed, unless
# keep_scratch is set (then it is named).
# shellcheck source-path=SCRIPTDIR source=processes.sh
. "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

start_scratch() {
    scratch=$(mktemp -d)
    pids=()
    keep_scratch=""
    trap end_scratch EXIT
    trap 'exit 130' INT TERM
}

# shellcheck disable=SC2317  # runs through the trap
end_scratch() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if declare -F extra_cleanup >/dev/null; then extra_cleanup; fi
    end_own_processes
    if [ -n "$keep_scratch" ]; then echo "scratch files kept in $scratch" >&2; else rm -rf "$scratch"; fi
}

# reap PID: waits for that process of pids and returns its status. It is
# taken off pids, so the way out signals no number that another process may
# have been given since.
reap() {
    local status=0 pid kept=()
    wait "$1" || status=$?
    for pid in "${pids[@]}"; do
        [ "$pid" = "$1" ] || kept+=("$pid")
    done
    pids=("${kept[@]}")
    return "$status"
}

# require_tools NAME...: fails the test at once, naming each missing tool.
require_tools() {
    local tool missing=()
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "FAIL: not installed: ${missing[*]}" >&2
    exit 1
}
