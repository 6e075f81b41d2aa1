#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package, as "cpack -G DEB" makes it:
#   - from a fresh release build without tests: exactly one package,
#     ugbits-transfer, holding exactly the expected files with their modes
#     under /usr; control fields (name, the project's version, the machine's
#     architecture, section net, maintainer, dependencies computed from the
#     programs, a description); the unit starting /usr/bin/ugbits-server;
#     the dissector in the folder Debian's tshark reads for every user; the
#     licence as the copyright file; the programs as the build made them,
#     stripped; the manual pages and the changelog compressed; the
#     maintainer scripts that make a purge forget the unit;
#   - from the same build with SERVER_SHARE_PORT=ON: the same files and the
#     template unit of servers that share the port, starting the same path;
#   - from this build, which has tests: a second package, ugbits-conform,
#     with the kit, its page, its copyright file and the changelog, a
#     description of its own and iproute2 among its dependencies, and the
#     kit in no other package; unpacked, the kit names nothing in the build
#     tree and passes the release server;
#   - where lintian is installed, it finds neither an error nor a warning in
#     either package (pedantic and experimental tags shown), nor a hardening
#     tag in a release build's; the other information tags are printed.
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
    644:usr/share/doc/ugbits-transfer/copyright 644:usr/share/doc/ugbits-transfer/changelog.gz \
    644:usr/share/man/man1/ugbits-client.1.gz 644:usr/share/man/man8/ugbits-server.8.gz \
    644:usr/share/man/man8/ugbits-probe.8.gz >"$scratch/tree.expected"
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
# same_stripped BUILT PACKAGED: PACKAGED is BUILT stripped as Debian strips
# programs (symbols, .comment and .note gone).
same_stripped() {
    strip --remove-section=.comment --remove-section=.note -o "$scratch/stripped" "$1"
    cmp -s "$scratch/stripped" "$2" || fail "${2#"$u"} is not the build's ${1##*/}, stripped"
}
same_stripped "$build/server" "$u/usr/bin/ugbits-server"
same_stripped "$build/client" "$u/usr/bin/ugbits-client"
same_stripped "$build/tools/probe/ugbits-probe" "$u/usr/bin/ugbits-probe"
# same_gzipped PLAIN GZIPPED: GZIPPED holds PLAIN, compressed without a name
# or time stamp (gzip -n: the same bytes from every build).
same_gzipped() {
    if ! gzip -dc "$2" >"$scratch/plain" 2>/dev/null || ! cmp -s "$1" "$scratch/plain"; then
        fail "${2#"$u"} does not hold $1, compressed"
    elif [ "$(od -An -tu1 -j4 -N4 "$2" | tr -d ' ')" != 0000 ]; then
        fail "${2#"$u"} carries a time stamp"
    fi
}
same_gzipped "$source_dir/tools/install/changelog" "$u/usr/share/doc/ugbits-transfer/changelog.gz"
same_gzipped "$build/man/ugbits-server.8" "$u/usr/share/man/man8/ugbits-server.8.gz"
same_gzipped "$build/man/ugbits-client.1" "$u/usr/share/man/man1/ugbits-client.1.gz"
same_gzipped "$build/man/ugbits-probe.8" "$u/usr/share/man/man8/ugbits-probe.8.gz"
# The maintainer scripts, as the source has them.
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm postrm; do
    cmp -s "$source_dir/tools/install/maintainer/$script" "$scratch/control/$script" ||
        fail "the package's $script is not tools/install/maintainer/$script"
done

# A build with tests: the kit in a package of its own.
end_packages "$test_build/CPackConfig.cmake" "$scratch/with_tests" "$with_tests_pid"
kit=$scratch/with_tests/ugbits-conform_${version}_${arch}.deb
if [ ! -f "$kit" ]; then
    fail "the build with tests made no ugbits-conform package: $(debs "$scratch/with_tests")"
else
    expected_tree 755:usr/bin/ugbits-conform 644:usr/share/man/man1/ugbits-conform.1.gz \
        644:usr/share/doc/ugbits-conform/copyright 644:usr/share/doc/ugbits-conform/changelog.gz \
        >"$scratch/kit.expected"
    package_tree "$kit" >"$scratch/kit.actual"
    diff -u "$scratch/kit.expected" "$scratch/kit.actual" >"$scratch/kit.diff" ||
        fail "the kit's package files differ (- expected, + packaged):$(printf '\n'; cat "$scratch/kit.diff")"
    [ "$(dpkg-deb -f "$kit" Package)" = ugbits-conform ] || fail "the kit's package is named $(dpkg-deb -f "$kit" Package)"
    kit_summary=$(dpkg-deb -f "$kit" Description | head -n 1)
    [ "$kit_summary" != "$(head -n 1 <<<"$description")" ] ||
        fail "the kit's package has the programs' summary: $kit_summary"
    grep -q 'ugbits-conform' <<<"$(dpkg-deb -f "$kit" Description)" ||
        fail "the kit's description does not name ugbits-conform"
    kit_depends=$(dpkg-deb -f "$kit" Depends)
    grep -Eq '(^|, )iproute2(,|$| )' <<<"$kit_depends" || fail "the kit's Depends \"$kit_depends\" leaves out iproute2"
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

# lintian, where installed: no error, no warning; in a release build's
# package no hardening tag either. It refuses nothing for being run as root,
# but says so, which is dropped.
if command -v lintian >/dev/null 2>&1; then
    checked=("$deb")
    [ -f "$kit" ] && checked+=("$kit")
    test_build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$test_build/CMakeCache.txt")
    lintian --pedantic --display-info --display-experimental --tag-display-limit 0 "${checked[@]}" 2>&1 |
        grep -v 'running with root privileges' >"$scratch/lintian.out" || true
    while IFS= read -r tag; do
        case $tag in
        [EW]:*) fail "lintian: $tag" ;;
        *" hardening-"*)
            if [[ $tag != *ugbits-conform:* ]] || [ "$test_build_type" = Release ]; then
                fail "lintian: $tag"
            fi
            ;;
        *) echo "lintian (information): $tag" ;;
        esac
    done <"$scratch/lintian.out"
else
    echo "note: lintian is not installed (Debian package lintian); the packages were not linted"
fi
# Last (the kit above checks the release server as it was), the same build
# with a server that shares its port: its package holds the template unit as
# well, starting the same server.
if ! cmake -S "$source_dir" -B "$build" -DSERVER_SHARE_PORT=ON >"$scratch/share_port.log" 2>&1 ||
    ! cmake --build "$build" -j2 >>"$scratch/share_port.log" 2>&1; then
    cat "$scratch/share_port.log"
    echo "FAIL: the release build with SERVER_SHARE_PORT=ON failed"
    exit 1
fi
start_packages "$build/CPackConfig.cmake" "$scratch/share_port"
end_packages "$build/CPackConfig.cmake" "$scratch/share_port" "$packages_pid"
shared_deb=$scratch/share_port/${deb##*/}
{
    cat "$scratch/tree.expected"
    echo "644 f usr/lib/systemd/system/ugbits-server@.service"
} | LC_ALL=C sort -k3 >"$scratch/shared_tree.expected"
package_tree "$shared_deb" >"$scratch/shared_tree.actual"
diff -u "$scratch/shared_tree.expected" "$scratch/shared_tree.actual" >"$scratch/shared_tree.diff" ||
    fail "the package of a server that shares its port differs (- expected, + packaged):$(printf '\n'; cat "$scratch/shared_tree.diff")"
mkdir "$scratch/shared_unpacked"
dpkg-deb -x "$shared_deb" "$scratch/shared_unpacked"
exec_start=$(grep '^ExecStart=' "$scratch/shared_unpacked/usr/lib/systemd/system/ugbits-server@.service" || true)
[ "$exec_start" = "ExecStart=/usr/bin/ugbits-server" ] || fail "the template unit's start line is \"$exec_start\""

end_checks "package checks"
echo "package ${deb##*/}: $(wc -l <"$scratch/tree.actual") entries as expected; Depends: $depends;" \
     "the unit starts /usr/bin/ugbits-server; the dissector is in $plugin_dir; the kit is packaged apart"
