#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package, as "cpack -G DEB" makes it:
#   - from a fresh release build without tests: exactly one package,
#     ugbits-transfer, holding exactly the expected files with their modes
#     under /usr; control fields (name, the project's version, the machine's
#     architecture, section net, maintainer, dependencies computed from the
#     programs, a description); the unit starting /usr/bin/ugbits-server;
#     the dissector in the folder Debian's tshark reads for every user; the
#     licence as the copyright file;
#   - from this build, which has tests: a second package, ugbits-conform,
#     with the kit, its page and its copyright file, and the kit in no other
#     package; unpacked, the kit names nothing in the build tree and passes
#     the release server.
# Installing the package on the machine is tools/install/check_package_install.sh.
# Usage: test_package.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
umask 002
source_dir=$(realpath "$1")
test_build=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
# shellcheck source-path=SCRIPTDIR source=../lib/scratch.sh
. "$here/../lib/scratch.sh"
start_scratch
# shellcheck source-path=SCRIPTDIR source=../lib/checks.sh
. "$here/../lib/checks.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/tree.sh
. "$here/../lib/tree.sh"
require_tools cpack dpkg-deb dpkg strip

# start_packages CONFIG OUT: cpack -G DEB with that configuration into OUT,
# in the background; packages_pid is its process. Before it packages, cpack
# has make check that every target of the build is up to date, which for a
# build with tests takes a good part of its time: two make jobs at once
# shorten that (make reads MAKEFLAGS; another build tool ignores it).
# end_packages CONFIG OUT PID waits for it and fails the test, with cpack's
# output, unless it made its packages.
start_packages() {
    mkdir -p "$2"
    MAKEFLAGS=-j2 cpack -G DEB --config "$1" -B "$2" >"$2.log" 2>&1 &
    packages_pid=$!
    pids+=("$packages_pid")
}
end_packages() {
    if ! reap "$3"; then
        cat "$2.log"
        echo "FAIL: cpack -G DEB --config $1 failed"
        exit 1
    fi
}

# Three jobs at once, none needing another: the packages of this build
# (with tests), the longest of them; tshark's list of folders; and, in the
# foreground, the fresh release build and its package.
start_packages "$test_build/CPackConfig.cmake" "$scratch/with_tests"
with_tests_pid=$packages_pid

# The folder Debian's tshark reads Lua plugins from for every user.
start_tshark_folders

build=$scratch/build
if ! cmake -S "$source_dir" -B "$build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON --no-warn-unused-cli >"$scratch/configure.log" 2>&1 ||
    ! cmake --build "$build" -j2 >"$scratch/build.log" 2>&1; then
    cat "$scratch/configure.log" "$scratch/build.log"
    echo "FAIL: the release build without tests failed"
    exit 1
fi
start_packages "$build/CPackConfig.cmake" "$scratch/release"
end_packages "$build/CPackConfig.cmake" "$scratch/release" "$packages_pid"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb=$scratch/release/ugbits-transfer_${version}_${arch}.deb
# debs DIR: the names of the packages in DIR, on one line.
debs() { find "$1" -maxdepth 1 -name '*.deb' -printf '%f\n' | LC_ALL=C sort | paste -sd ' '; }
packages=$(debs "$scratch/release")
if [ "$packages" != "${deb##*/}" ]; then
    echo "FAIL: the build without tests made \"$packages\", not the one package ${deb##*/}"
    exit 1
fi

tshark_lua_folder
plugin_dir=$lua_folder
if [ -z "$plugin_dir" ]; then
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
    plugin_dir=/usr/lib/$multiarch/wireshark/plugins
fi

# package_tree DEB: "MODE TYPE PATH" for each entry, as the tree checks of
# the install test print them.
package_tree() {
    dpkg-deb -c "$1" | awk '{
        mode = 0; perm = substr($1, 2)
        for (i = 1; i <= 9; i++) {
            c = substr(perm, i, 1)
            if (c != "-") mode += 2 ^ (9 - i)
        }
        path = $6; sub(/^\.\//, "", path); sub(/\/$/, "", path)
        if (path != "") printf "%o %s %s\n", mode, substr($1, 1, 1) == "d" ? "d" : "f", path
    }' | LC_ALL=C sort -k3
}

expected_tree 755:usr/bin/ugbits-server 755:usr/bin/ugbits-client 755:usr/bin/ugbits-probe \
    644:usr/lib/systemd/system/ugbits-server.service "644:${plugin_dir#/}/ugbits.lua" \
    644:usr/share/doc/ugbits-transfer/copyright 644:usr/share/man/man1/ugbits-client.1 \
    644:usr/share/man/man8/ugbits-server.8 644:usr/share/man/man8/ugbits-probe.8 >"$scratch/tree.expected"
package_tree "$deb" >"$scratch/tree.actual"
diff -u "$scratch/tree.expected" "$scratch/tree.actual" >"$scratch/tree.diff" ||
    fail "the package's files differ (- expected, + packaged):$(printf '\n'; cat "$scratch/tree.diff")"

# field NAME EXPECTED: the control field is exactly that.
field() {
    local value
    value=$(dpkg-deb -f "$deb" "$1")
    [ "$value" = "$2" ] || fail "control field $1 is \"$value\", not \"$2\""
}
field Package ugbits-transfer
field Version "$version"
field Architecture "$arch"
field Section net
field Priority optional
field Maintainer "ugbits transfer authors <maintainers@ugbits.invalid>"
# Computed from the programs (dpkg-shlibdeps): the C library at least, with
# a version.
depends=$(dpkg-deb -f "$deb" Depends)
grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' <<<"$depends" || fail "Depends \"$depends\" does not name libc6 with a version"
description=$(dpkg-deb -f "$deb" Description)
if [ "$(wc -l <<<"$description")" -lt 2 ] || ! grep -q 'ugbits-server' <<<"$description"; then
    fail "the description has no long part naming the programs: $description"
fi

# The files' contents.
mkdir "$scratch/unpacked"
dpkg-deb -x "$deb" "$scratch/unpacked"
u=$scratch/unpacked
exec_start=$(grep '^ExecStart=' "$u/usr/lib/systemd/system/ugbits-server.service" || true)
[ "$exec_start" = "ExecStart=/usr/bin/ugbits-server" ] || fail "the unit's start line is \"$exec_start\""
cmp -s "$source_dir/LICENSE" "$u/usr/share/doc/ugbits-transfer/copyright" || fail "the copyright file is not the licence"
cmp -s "$source_dir/tools/dissector/ugbits.lua" "$u${plugin_dir}/ugbits.lua" || fail "the dissector is not the source's"
cmp -s "$build/server" "$u/usr/bin/ugbits-server" || fail "ugbits-server is not the build's server"
cmp -s "$build/client" "$u/usr/bin/ugbits-client" || fail "ugbits-client is not the build's client"

# A build with tests: the kit in a package of its own.
end_packages "$test_build/CPackConfig.cmake" "$scratch/with_tests" "$with_tests_pid"
kit=$scratch/with_tests/ugbits-conform_${version}_${arch}.deb
if [ ! -f "$kit" ]; then
    fail "the build with tests made no ugbits-conform package: $(debs "$scratch/with_tests")"
else
    expected_tree 755:usr/bin/ugbits-conform 644:usr/share/man/man1/ugbits-conform.1 \
        644:usr/share/doc/ugbits-conform/copyright >"$scratch/kit.expected"
    package_tree "$kit" >"$scratch/kit.actual"
    diff -u "$scratch/kit.expected" "$scratch/kit.actual" >"$scratch/kit.diff" ||
        fail "the kit's package files differ (- expected, + packaged):$(printf '\n'; cat "$scratch/kit.diff")"
    [ "$(dpkg-deb -f "$kit" Package)" = ugbits-conform ] || fail "the kit's package is named $(dpkg-deb -f "$kit" Package)"
    # The kit needs nothing beside itself: its program, without its debug
    # information, names nothing in the build tree (a sanitizer build keeps
    # source file names for its reports, which it never opens), and run from
    # where it was unpacked, it checks the release build's server, every
    # check passing.
    mkdir "$scratch/kit"
    dpkg-deb -x "$kit" "$scratch/kit"
    strip -o "$scratch/kit.stripped" "$scratch/kit/usr/bin/ugbits-conform"
    if grep -qaF "$test_build" "$scratch/kit.stripped"; then fail "the packaged kit names $test_build"; fi
    if ! "$scratch/kit/usr/bin/ugbits-conform" --server "$build/server" --quiet-period 1 >"$scratch/kit.out" 2>&1 ||
        [ "$(tail -n 1 "$scratch/kit.out")" != "18 passed, 0 failed" ]; then
        fail "the unpacked kit did not pass the release server:$(printf '\n'; cat "$scratch/kit.out")"
    fi
fi
for other in "$scratch/with_tests"/*.deb; do
    [ "$other" = "$kit" ] && continue
    listing=$(dpkg-deb -c "$other")
    if grep -q 'ugbits-conform' <<<"$listing"; then fail "${other##*/} holds the kit as well"; fi
done

end_checks "package checks"
echo "package ${deb##*/}: $(wc -l <"$scratch/tree.actual") entries as expected; Depends: $depends;" \
     "the unit starts /usr/bin/ugbits-server; the dissector is in $plugin_dir; the kit is packaged apart"
