#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian package on this machine and removes it again: a fresh
# release build without tests, "cpack -G DEB", then
#   apt-get install ./ugbits-transfer_*.deb
#   man ugbits-server                  shows the page
#   systemd-analyze verify             accepts the installed unit
#   tshark -G protocols                lists the protocol without -X
#   systemctl enable ugbits-server     makes its link
#   apt-get remove ugbits-transfer     leaves none of the package's files
#   apt-get purge ugbits-transfer      leaves nothing of the package: no file,
#                                      no enablement link, no record of
#                                      deb-systemd-helper's
# This changes the machine, so it runs only as root and with CI=true (as
# .ci/run calls it after the tests) or when asked with --change-this-machine;
# it refuses to start where the package is installed already.
# Usage: check_package_install.sh SOURCE_DIR [--change-this-machine]
set -euo pipefail
source_dir=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
if [ "$(id -u)" -ne 0 ] || { [ "${CI:-}" != true ] && [ "${2:-}" != --change-this-machine ]; }; then
    echo "FAIL: installing the package changes the machine: run as root with CI=true, or with --change-this-machine" >&2
    exit 1
fi
package=ugbits-transfer
if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv '^not-installed$'; then
    echo "FAIL: $package is installed already; this check installs and removes it and leaves an existing one alone" >&2
    exit 1
fi
# shellcheck source-path=SCRIPTDIR source=../lib/scratch.sh
. "$here/../lib/scratch.sh"
start_scratch
# shellcheck source-path=SCRIPTDIR source=../lib/checks.sh
. "$here/../lib/checks.sh"
require_tools cmake cpack apt-get dpkg-query man systemctl systemd-analyze tshark
installed="" enabled=""
extra_cleanup() {
    # Whatever failed, the machine is left without the package.
    if [ -n "$installed" ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$package" >/dev/null 2>&1 || true
    fi
    # and without the link this check made, should the purge have left it.
    if [ -n "$enabled" ]; then
        rm -f /etc/systemd/system/multi-user.target.wants/ugbits-server.service
    fi
}

build=$scratch/build
if ! cmake -S "$source_dir" -B "$build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON --no-warn-unused-cli >"$scratch/configure.log" 2>&1 ||
    ! cmake --build "$build" -j2 >"$scratch/build.log" 2>&1 ||
    ! (cd "$build" && cpack -G DEB >"$scratch/cpack.log" 2>&1); then
    cat "$scratch/configure.log" "$scratch/build.log" "$scratch/cpack.log" 2>/dev/null
    echo "FAIL: the release build or its package failed" >&2
    exit 1
fi
deb=$(find "$build" -maxdepth 1 -name "${package}_*.deb")

export DEBIAN_FRONTEND=noninteractive
installed=1
if ! apt-get install -y -q "$deb" >"$scratch/install.log" 2>&1; then
    cat "$scratch/install.log"
    echo "FAIL: apt-get install $deb failed" >&2
    exit 1
fi
dpkg-query -L "$package" >"$scratch/files"

# man: the page is found, and shows. A machine whose dpkg leaves manual pages
# out (path-exclude in dpkg.cfg.d, as minimal images do) cannot show it.
if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    echo "note: this machine's dpkg leaves manual pages out (path-exclude); man not checked"
elif ! MANPAGER=cat MANWIDTH=80 man ugbits-server 2>"$scratch/man.err" >"$scratch/man.out" ||
    ! grep -q 'serve one 1 MiB file over UDP port 60019' "$scratch/man.out"; then
    fail "man ugbits-server does not show the page:$(printf '\n'; cat "$scratch/man.err" "$scratch/man.out")"
fi

unit=/usr/lib/systemd/system/ugbits-server.service
[ -f "$unit" ] || unit=/lib/systemd/system/ugbits-server.service
# verify asks man for the page Documentation= names, which a machine whose
# dpkg leaves manual pages out lacks.
verify_man=yes
grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/* && verify_man=no
if ! systemd-analyze verify --man="$verify_man" "$unit" >"$scratch/verify.log" 2>&1; then
    fail "systemd-analyze verify $unit:$(printf '\n'; cat "$scratch/verify.log")"
fi

# tshark with no personal plugins: the protocol comes from the package alone.
mkdir -p "$scratch/home"
HOME=$scratch/home tshark -G protocols >"$scratch/protocols" 2>"$scratch/tshark.err" || true
grep -q $'\tugbits$' "$scratch/protocols" ||
    fail "tshark -G protocols does not list ugbits without -X:$(printf '\n'; cat "$scratch/tshark.err")"

# Enabled as an administrator enables it (systemctl needs no running systemd
# for that): the link the unit's [Install] section names.
link=/etc/systemd/system/multi-user.target.wants/ugbits-server.service
enabled=1
if ! systemctl enable ugbits-server >"$scratch/enable.log" 2>&1 || [ ! -L "$link" ]; then
    fail "systemctl enable ugbits-server made no $link:$(printf '\n'; cat "$scratch/enable.log")"
fi

# Removed: none of its files; the maintainer scripts stay for the purge, as
# with any package built with debhelper, and so does the link (a reinstall
# keeps the administrator's choice).
if ! apt-get remove -y -q "$package" >"$scratch/remove.log" 2>&1; then
    cat "$scratch/remove.log"
    fail "apt-get remove $package failed"
fi
status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || echo not-installed)
[ "$status" = config-files ] || fail "after apt-get remove, $package is \"$status\", not config-files"
while IFS= read -r path; do
    if [ -f "$path" ] || [ -L "$path" ]; then
        fail "left behind after removal: $path"
    fi
done <"$scratch/files"

# Purged: nothing of it, the link and deb-systemd-helper's records included.
if ! apt-get purge -y -q "$package" >"$scratch/purge.log" 2>&1; then
    cat "$scratch/purge.log"
    fail "apt-get purge $package failed"
else
    installed=""
fi
status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || echo not-installed)
[ "$status" = not-installed ] || fail "after apt-get purge, $package is \"$status\", not gone"
for path in "$link" /etc/systemd/system/ugbits-server.service; do
    if [ -e "$path" ] || [ -L "$path" ]; then fail "left behind after purge: $path"; fi
done
left=$(find /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
    -name '*ugbits-server*' 2>/dev/null || true)
[ -z "$left" ] || fail "deb-systemd-helper's records left behind after purge: $left"

end_checks "package install checks"
echo "installed ${deb##*/} with apt-get: man shows ugbits-server(8), systemd-analyze verify accepts the unit," \
     "tshark lists the protocol without -X; enabled, then removed and purged, it left none of its" \
     "$(wc -l <"$scratch/files") paths, no link and no record"
