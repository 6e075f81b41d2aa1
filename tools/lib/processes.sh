# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by scripts that look at processes they did not start themselves.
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
