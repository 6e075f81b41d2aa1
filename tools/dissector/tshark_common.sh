# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the tests that load the dissector: runs tshark with the tree's
# ugbits dissector alone, whatever is installed on the machine, and nothing of
# the user's own Wireshark set-up.
#
# Needs: $scratch (a temporary directory the caller removes) and, for
# require_tshark and decode, $dissector (path of ugbits.lua).
# shellcheck disable=SC2154 # both are set by the caller

# private_home: tshark's home is a private one: no personal plugins or
# preferences (a copy of ugbits.lua installed there would register the
# protocol twice), no recent files; its configuration folder too, where
# tshark takes one from the environment.
private_home() {
    mkdir -p "$scratch/home"
    export HOME=$scratch/home
    export WIRESHARK_CONFIG_DIR=$scratch/home/.config/wireshark
    unset XDG_CONFIG_HOME
}

# private_tshark ARGS...: tshark as the tests run it: with the folder it reads Lua plugins from for every user (where a
# package installs a dissector, such as this project's) replaced by a
# private, empty one, in a mount namespace of its own, so that it loads no
# dissector but the one it is given. Its binary plugins, in versioned
# folders below that one, stay as they are. tshark takes no other folder
# from the environment when run as root, hence the mount.
private_tshark() {
    local global
    global=$(global_lua_folder) || return 1
    local mount_args=(-m)
    [ "$(id -u)" -eq 0 ] || mount_args=(-r -m)
    # shellcheck disable=SC2016 # expanded by the shell inside
    unshare "${mount_args[@]}" bash -c '
        set -e
        private=$1 global=$2
        shift 2
        if [ -d "$global" ]; then
            mkdir -p "$private.view"
            mount --bind "$global" "$private.view"
            for binary in "$private.view"/*/; do
                [ -d "$binary" ] && mkdir -p "$private/$(basename "$binary")"
            done
            mount --bind "$private" "$global"
            for binary in "$private.view"/*/; do
                [ -d "$binary" ] && mount --bind "$binary" "$global/$(basename "$binary")"
            done
        fi
        exec tshark "$@"' private_tshark "$scratch/tshark_plugins" "$global" "$@"
}

# global_lua_folder: the folder tshark reads Lua plugins from for every user,
# as tshark -G folders names it (asked once, then kept in $scratch).
global_lua_folder() {
    local kept=$scratch/tshark_global_lua
    local fresh=$kept.$BASHPID
    if [ ! -s "$kept" ]; then
        mkdir -p "$scratch/tshark_plugins" "$scratch/tshark_home"
        HOME=$scratch/tshark_home command tshark -G folders 2>/dev/null |
            sed -n 's/^Global Lua Plugins:[[:space:]]*//p' >"$fresh"
        if [ ! -s "$fresh" ]; then
            echo "FAIL: tshark -G folders names no global Lua plugin folder" >&2
            return 1
        fi
        mv "$fresh" "$kept"
    fi
    cat "$kept"
}

# require_tshark: fails the test unless tshark is there and loads the
# dissector given; sets the private home. Its files aside, the home is all it
# sets, so once private_home has run it can also run in a subshell of its
# own, beside other work, and be waited for.
require_tshark() {
    if ! command -v tshark >/dev/null 2>&1; then
        echo "FAIL: tshark is not installed (Debian package tshark); the dissector cannot be tested" >&2
        exit 1
    fi
    private_home
    # tshark runs Lua for root only where the global init.lua leaves
    # enable_lua and run_user_scripts_when_superuser on (Debian ships both on);
    # otherwise -X lua_script is ignored without an error. Say so plainly.
    private_tshark -G protocols -X "lua_script:$dissector" >"$scratch/protocols" 2>"$scratch/lua.err" || true
    # A dissector that tshark still loads from elsewhere (its global plugin
    # folder is hidden, see private_tshark above) is loaded first and the script
    # given here then fails to register: the test would read that copy.
    if grep -q 'there cannot be two protocols' "$scratch/lua.err"; then
        echo "FAIL: tshark already has a ugbits dissector from a plugin folder, so it would not decode" \
             "with $dissector:" >&2
        cat "$scratch/lua.err" >&2
        exit 1
    fi
    if ! grep -q $'\tugbits$' "$scratch/protocols"; then
        echo "FAIL: tshark did not load $dissector as user $(id -un):" >&2
        cat "$scratch/lua.err" >&2
        echo "(check enable_lua and run_user_scripts_when_superuser in tshark's init.lua)" >&2
        exit 1
    fi
}

# decode FILE ARGS...: tshark's reading of a capture with the dissector, on
# standard output; its warnings (such as the one about running as root) go
# to $decode_errors, by default $scratch/tshark.err (a decoding run beside
# another one names a file of its own).
decode() {
    local capture=$1
    shift
    private_tshark -n -r "$capture" -X "lua_script:$dissector" "$@" 2>"${decode_errors:-$scratch/tshark.err}"
}
