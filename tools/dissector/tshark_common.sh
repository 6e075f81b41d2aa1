# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the dissector tests: runs tshark with the ugbits dissector loaded
# and nothing of the user's own Wireshark set-up.
#
# Needs: $dissector (path of ugbits.lua) and $scratch (a temporary directory
# the caller removes).
# shellcheck disable=SC2154 # both are set by the caller

# private_home: tshark's home is a private one: no personal plugins or
# preferences (a copy of ugbits.lua installed there would register the
# protocol twice), no recent files.
private_home() {
    mkdir -p "$scratch/home"
    export HOME=$scratch/home
    unset XDG_CONFIG_HOME WIRESHARK_CONFIG_DIR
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
    tshark -G protocols -X "lua_script:$dissector" >"$scratch/protocols" 2>"$scratch/lua.err" || true
    # A dissector installed in the global plugin folder (the Debian package)
    # is loaded first and the script given here then fails to register: the
    # test would read the installed copy instead.
    if grep -q 'there cannot be two protocols' "$scratch/lua.err"; then
        echo "FAIL: tshark already has a ugbits dissector from its global plugin folder (is the package" \
             "installed?), so it would not decode with $dissector:" >&2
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
    tshark -n -r "$capture" -X "lua_script:$dissector" "$@" 2>"${decode_errors:-$scratch/tshark.err}"
}
