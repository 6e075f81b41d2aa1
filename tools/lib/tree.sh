# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by the install and package tests, which compare a tree of files
# with the one they expect, one "MODE TYPE PATH" line an entry.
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
