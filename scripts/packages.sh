# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the scripts: makes sure Debian packages are installed.
#
# ensure_packages NAME...: installs the missing ones with apt-get when running
# as root (CI and fresh machines); otherwise says which to install and fails.
ensure_packages() {
    local missing=()
    local name
    for name in "$@"; do
        dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed' || missing+=("$name")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing Debian packages: ${missing[*]}" >&2
        echo "install them with: sudo apt-get install ${missing[*]}" >&2
        return 1
    fi
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

# The lists below are read by the scripts that source this file (SC2034).
# What building the two programs needs.
# shellcheck disable=SC2034
BUILD_PACKAGES=(cmake g++ make)
# What the tests need besides: GoogleTest, namespaces and interfaces
# (iproute2, util-linux's unshare), packet loss (nftables), the dissector
# (tshark), the service unit (systemd-analyze, strace), the balancer recipe
# (conntrack, ethtool, python3 for a stand-in server, keepalived for the pair
# of balancers), the check of every shell script (shellcheck), the manual
# pages (groff's mdoc macros; mandoc, whose lint the page test runs) and the
# Debian package (dpkg-dev's dpkg-shlibdeps and file, which CPack uses to
# compute its dependencies; man-db, for CI's check that the installed
# package's pages show; lintian, which the package test runs).
# shellcheck disable=SC2034
TEST_PACKAGES=(libgtest-dev iproute2 util-linux nftables tshark systemd strace conntrack python3 ethtool keepalived
               shellcheck groff mandoc dpkg-dev file man-db lintian)
# What scripts/fuzz.sh needs besides: clang and its libFuzzer and sanitizer
# runtimes, which clang only recommends.
# shellcheck disable=SC2034
FUZZ_PACKAGES=(clang libclang-rt-dev)
