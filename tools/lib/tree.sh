# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by the install and package tests, which compare a tree of files
# with the one they expect, one "MODE TYPE PATH" line an entry, and look
# up where tshark reads Lua plugins from.
#
# expected_tree MODE:PATH...: the tree those files make: each file with its
# mode, every directory above it with 755, sorted by path.
expected_tree() {
    local entry path
    for entry in "$@"; do
        path=${entry#*:}
        echo "${entry%%:*} f $path"
        while [ "${path%/*}" != "$path" ]; do
            path=${path%/*}
            echo "755 d $path"
        done
    done | LC_ALL=C sort -u -k3
}

# start_tshark_folders: when tshark is installed, asks it in the background
# for its folders (tshark -G folders), the test's other work going on
# meanwhile. tshark_lua_folder then waits for the answer and sets lua_folder
# to the folder it reads Lua plugins from for every user (empty when tshark
# is not installed or names none); a tshark that failed fails the test.
# Both need $scratch and pids (tools/lib/scratch.sh).
# shellcheck disable=SC2154 # $scratch, set by start_scratch
start_tshark_folders() {
    folders_pid=""
    command -v tshark >/dev/null 2>&1 || return 0
    HOME=$scratch tshark -G folders >"$scratch/folders" 2>/dev/null &
    folders_pid=$!
    pids+=("$folders_pid")
}
# shellcheck disable=SC2034 # lua_folder, the caller's
tshark_lua_folder() {
    lua_folder=""
    [ -n "$folders_pid" ] || return 0
    if ! reap "$folders_pid"; then
        echo "FAIL: tshark -G folders failed"
        exit 1
    fi
    lua_folder=$(sed -n 's/^Global Lua Plugins:[[:space:]]*//p' "$scratch/folders")
}
