# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by test scripts that run the real programs: gives the script a
# network of its own, so the fixed port never meets another test's or a live
# server's.
#
# enter_private_network "$@": re-runs the calling script with its arguments
# inside a new network namespace (a plain one as root, otherwise one inside a
# new user namespace) and brings its loopback interface up there. The
# namespace ends with its last process, and with it every interface, route,
# nftables table and datagram the test made. The script also leads a process
# group of its own there (processes.sh's own_process_group), so that its
# clean-up (scratch.sh) ends every process it started.
# shellcheck source-path=SCRIPTDIR source=processes.sh
. "$(dirname "${BASH_SOURCE[0]}")/processes.sh"
enter_private_network() {
    if [ "${UGBITS_PRIVATE_NETWORK:-}" != "$0" ]; then
        local unshare_args=(-n)
        [ "$(id -u)" -eq 0 ] || unshare_args=(-r -n)
        if ! unshare "${unshare_args[@]}" true 2>/dev/null; then
            echo "FAIL: cannot create a private network namespace (unshare ${unshare_args[*]})" >&2
            exit 1
        fi
        local group=()
        [ "$(process_group_of $$)" = "$$" ] || group=(setsid)
        UGBITS_PRIVATE_NETWORK=$0 exec "${group[@]}" unshare "${unshare_args[@]}" bash "$0" "$@"
    fi
    # One datagram per packet on loopback, as on a real link: the server
    # hands runs of datagrams to the kernel as one buffer to be cut, and
    # loopback would otherwise carry the buffer whole past every firewall
    # rule and capture.
    ip link set dev lo gso_max_segs 1
    ip link set lo up
}
