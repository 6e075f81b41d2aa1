#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The install as a user makes it: a fresh build of the source tree without
# tests, configured so that any search for GoogleTest fails (which shows the
# programs need none), installed by "cmake --install" under scratch roots
# (DESTDIR) four ways: with the default prefix, with another prefix given
# to cmake --install, with absolute directories for the unit and the
# dissector, and built with SERVER_SHARE_PORT=ON, which adds the template
# unit of servers that share the port. Each time it checks:
#   - the exact tree: every directory and file, with its mode;
#   - the install's manifest lists exactly the files installed;
#   - the programs are the build's server and client under their new names;
#   - the unit (and the template unit, where installed) is its source with
#     the installed server's path filled in;
#   - the dissector and the licence are the source files;
#   - the manual pages are the build's, and the server's and the client's
#     name the settings that build was made with.
# Last, tshark, given a home directory whose personal plugin folder the
# dissector was installed into, loads it.
# Usage: test_install.sh SOURCE_DIR
set -euo pipefail
# A umask that lets the group write: the directories the install makes must
# still come out 755 (a stricter umask would narrow them further).
umask 002
source_dir=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
# shellcheck source-path=SCRIPTDIR source=../lib/scratch_install.sh
. "$here/../lib/scratch_install.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/scratch.sh
. "$here/../lib/scratch.sh"
start_scratch
# shellcheck source-path=SCRIPTDIR source=../lib/checks.sh
. "$here/../lib/checks.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/tree.sh
. "$here/../lib/tree.sh"
# shellcheck source-path=SCRIPTDIR source=../dissector/tshark_common.sh
. "$here/../dissector/tshark_common.sh"

# tshark's list of folders (see below) is made beside the build.
start_tshark_folders

build=$scratch/build
# Settings other than the defaults, for the manual pages to name.
settings=(-DSERVER_ADDRESS=192.0.2.7 -DQUIET_PERIOD_SECONDS=3 -DSEND_RATE_KBIT=18000 -DSERVER_RECEIVE_QUEUE_BYTES=4194304)
if ! cmake -S "$source_dir" -B "$build" -DBUILD_TESTING=OFF "${settings[@]}" \
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON --no-warn-unused-cli >"$scratch/configure.log" 2>&1 ||
    ! cmake --build "$build" -j2 >"$scratch/build.log" 2>&1; then
    cat "$scratch/configure.log" "$scratch/build.log"
    echo "FAIL: the build without tests (and without GoogleTest) failed"
    exit 1
fi
# The dissector's folder under the prefix: the one Debian's tshark reads Lua
# plugins from for every user (/usr/lib/<multiarch>/wireshark/plugins), taken
# relative to /usr.
tshark_lua_folder
global_lua=$lua_folder
if [ -z "$folders_pid" ] && command -v dpkg-architecture >/dev/null 2>&1; then
    global_lua=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/wireshark/plugins
fi
case $global_lua in
    /usr/lib/*/wireshark/plugins) plugin_subdir=${global_lua#/usr/} ;;
    *)
        fail "cannot tell Debian's global Lua plugin folder (tshark -G folders says \"$global_lua\")"
        plugin_subdir=lib/wireshark/plugins
        ;;
esac

actual_tree() {
    find "$1" -mindepth 1 -printf '%m %y %P\n' | LC_ALL=C sort -k3
}

# check_install NAME PREFIX UNIT_DIR PLUGIN_DIR [ARGUMENT...]: installs the
# build under $scratch/NAME, passing the arguments on to cmake --install, and
# checks the tree against the one the directories given (absolute, without
# the root) call for. With share_port=ON the build's server shares its port,
# and the template unit is expected beside the unit; otherwise it must be
# missing.
share_port=OFF
check_install() {
    local name=$1 prefix=$2 unit_dir=$3 plugin_dir=$4
    shift 4
    local root=$scratch/$name
    scratch_install "$build" "$root" "$@" || {
        fail "$name: cmake --install failed"
        return
    }
    local server=$prefix/bin/ugbits-server client=$prefix/bin/ugbits-client probe=$prefix/bin/ugbits-probe
    local unit=$unit_dir/ugbits-server.service plugin=$plugin_dir/ugbits.lua
    local units=("$unit")
    [ "$share_port" = OFF ] || units+=("$unit_dir/ugbits-server@.service")
    local unit_entries=("${units[@]/#\//644:}")
    local licence=$prefix/share/doc/ugbits-transfer/copyright
    local man_server=$prefix/share/man/man8/ugbits-server.8 man_probe=$prefix/share/man/man8/ugbits-probe.8
    local man_client=$prefix/share/man/man1/ugbits-client.1
    expected_tree "755:${server#/}" "755:${client#/}" "755:${probe#/}" "${unit_entries[@]}" "644:${plugin#/}" "644:${licence#/}" \
        "644:${man_server#/}" "644:${man_probe#/}" "644:${man_client#/}" >"$root.expected"
    actual_tree "$root" >"$root.actual"
    diff -u "$root.expected" "$root.actual" >"$root.diff" ||
        fail "$name: the installed tree differs (- expected, + installed):$(printf '\n'; cat "$root.diff")"
    printf '%s\n' "$server" "$client" "$probe" "${units[@]}" "$plugin" "$licence" "$man_server" "$man_probe" "$man_client" |
        LC_ALL=C sort >"$root.manifest.expected"
    LC_ALL=C sort "$root.manifest" | diff -u "$root.manifest.expected" - >"$root.manifest.diff" ||
        fail "$name: the manifest differs (- expected, + listed):$(printf '\n'; cat "$root.manifest.diff")"

    # same BUILT_OR_SOURCE INSTALLED: the installed file is that file.
    same() {
        cmp -s "$1" "$root$2" || fail "$name: $2 is not a copy of $1"
    }
    same "$build/server" "$server"
    same "$build/client" "$client"
    same "$build/tools/probe/ugbits-probe" "$probe"
    same "$source_dir/tools/dissector/ugbits.lua" "$plugin"
    same "$source_dir/LICENSE" "$licence"
    same "$build/man/ugbits-server.8" "$man_server"
    same "$build/man/ugbits-client.1" "$man_client"
    same "$build/man/ugbits-probe.8" "$man_probe"
    local line
    for line in 'Dv SEND_RATE_KBIT No = 18000' 'Dv SERVER_RECEIVE_QUEUE_BYTES No = 4194304' \
        "Dv SERVER_SHARE_PORT No = $share_port"; do
        grep -qx ".It $line" "$root$man_server" || fail "$name: $man_server does not name the setting: $line"
    done
    for line in 'Dv SERVER_ADDRESS No = 192.0.2.7' 'Dv QUIET_PERIOD_SECONDS No = 3'; do
        grep -qx ".It $line" "$root$man_client" || fail "$name: $man_client does not name the setting: $line"
    done
    local each
    for each in "${units[@]}"; do
        sed "s|@UGBITS_SERVER_PATH@|$server|g" "$source_dir/tools/systemd/${each##*/}.in" >"$root.unit"
        same "$root.unit" "$each"
        grep -qx "ExecStart=$server" "$root$each" || fail "$name: ${each##*/} does not start $server"
    done
}

# The configured prefix, /usr/local by default.
check_install default /usr/local /usr/local/lib/systemd/system "/usr/local/$plugin_subdir"
# A prefix chosen when installing moves everything relative with it,
# including the unit's start path.
check_install other_prefix /opt/ugbits /opt/ugbits/lib/systemd/system "/opt/ugbits/$plugin_subdir" \
    --prefix /opt/ugbits
# Absolute directories are taken as they are.
personal_plugins=/home/someone/.local/lib/wireshark/plugins
if cmake -S "$source_dir" -B "$build" -DSYSTEMD_SYSTEM_UNIT_DIR=/etc/systemd/system \
        -DWIRESHARK_PLUGIN_DIR="$personal_plugins" >"$scratch/reconfigure.log" 2>&1; then
    check_install absolute_dirs /usr/local /etc/systemd/system "$personal_plugins"
else
    cat "$scratch/reconfigure.log"
    fail "configuring absolute unit and plugin directories failed"
fi
# A server that shares its port comes with the template unit too.
if cmake -S "$source_dir" -B "$build" -DSERVER_SHARE_PORT=ON >"$scratch/share_port.log" 2>&1 &&
    cmake --build "$build" -j2 >>"$scratch/share_port.log" 2>&1; then
    share_port=ON
    check_install share_port /usr/local /etc/systemd/system "$personal_plugins"
else
    cat "$scratch/share_port.log"
    fail "building with SERVER_SHARE_PORT=ON failed"
fi

# Wireshark's personal plugin folder is ~/.local/lib/wireshark/plugins: tshark
# with that home directory loads the dissector installed there (its global
# Lua folder hidden, where the package may have put another copy).
if ! command -v tshark >/dev/null 2>&1; then
    fail "tshark is missing (Debian package tshark); the installed dissector cannot be loaded"
elif [ -e "$scratch/absolute_dirs$personal_plugins/ugbits.lua" ]; then
    HOME=$scratch/absolute_dirs/home/someone private_tshark -G plugins >"$scratch/plugins" 2>"$scratch/plugins.err" || true
    grep -qF "$scratch/absolute_dirs$personal_plugins/ugbits.lua" "$scratch/plugins" ||
        fail "tshark does not load the dissector from the personal plugin folder:$(printf '\n'; cat "$scratch/plugins.err")"
fi

end_checks "install checks"
echo "all install checks passed"
