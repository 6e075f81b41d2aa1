#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The server's systemd unit confines it with a system call filter and to the
# IPv4 address family. systemd is not there to start the unit here, so this
# test does the next best thing: it installs BUILD_DIR under a scratch root,
# traces the server that the installed unit starts (strace) through a whole
# transfer to a real client and checks every system call it made against the
# unit's SystemCallFilter lines, as systemd-analyze expands their groups, and
# every socket it opened against RestrictAddressFamilies. A call outside the
# filter would kill the server under the unit (SIGSYS).
# Usage: test_syscalls.sh BUILD_DIR CLIENT_BINARY
# The client must be built for 127.0.0.1.
set -euo pipefail
build_dir=$(realpath "$1")
client_bin=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
# shellcheck source-path=SCRIPTDIR source=../lib/private_network.sh
. "$here/../lib/private_network.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/scratch_install.sh
. "$here/../lib/scratch_install.sh"
enter_private_network "$@"

for tool in strace:strace systemd-analyze:systemd; do
    if ! command -v "${tool%%:*}" >/dev/null 2>&1; then
        echo "FAIL: ${tool%%:*} is missing (Debian package ${tool#*:})" >&2
        exit 1
    fi
done

scratch=$(mktemp -d)
tracer_pid=
server_pid=
cleanup() {
    [ -z "$server_pid" ] || kill -KILL "$server_pid" 2>/dev/null || true
    if [ -n "$tracer_pid" ]; then
        kill "$tracer_pid" 2>/dev/null || true
        wait "$tracer_pid" 2>/dev/null || true
    fi
    # And whatever else it started (it leads a process group of its own:
    # tools/lib/private_network.sh).
    end_own_processes
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

root=$scratch/root
scratch_install "$build_dir" "$root" --prefix /usr/local
unit=$root$(installed_unit "$root")

# setting KEY: every value of KEY in the unit's [Service] section.
setting() {
    awk -v key="$1" '
        /^[ \t]*[#;]/ || /^[ \t]*$/ { next }
        /^\[/ { current = $0; next }
        current == "[Service]" && index($0, key "=") == 1 { print substr($0, length(key) + 2) }
    ' "$unit"
}

# expand NAME...: the system calls the names stand for, one a line; @groups
# are expanded by systemd-analyze, recursively.
expand() {
    local name member
    for name in "$@"; do
        case $name in
        @*)
            # The first line names the group, comment lines describe it.
            while read -r member; do
                expand "$member"
            done < <(systemd-analyze syscall-filter "$name" | sed 1d | awk '!/^ *#/ && NF { print $1 }')
            ;;
        *) echo "$name" ;;
        esac
    done
}

# The filter as systemd reads it: allow-lists add up, "~" lines deny.
: >"$scratch/allowed.raw"
: >"$scratch/denied.raw"
while read -r value; do
    if [ "${value#\~}" != "$value" ]; then
        # shellcheck disable=SC2086 # a value is a blank-separated list
        expand ${value#\~} >>"$scratch/denied.raw"
    else
        # shellcheck disable=SC2086
        expand $value >>"$scratch/allowed.raw"
    fi
done < <(setting SystemCallFilter)
sort -u "$scratch/allowed.raw" >"$scratch/allowed"
sort -u "$scratch/denied.raw" >"$scratch/denied"
server_bin=$root$(setting ExecStart)
if [ ! -x "$server_bin" ]; then
    echo "FAIL: the unit starts $(setting ExecStart), which the install did not put there" >&2
    exit 1
fi
if [ ! -s "$scratch/allowed" ]; then
    echo "FAIL: the unit has no SystemCallFilter allow-list" >&2
    exit 1
fi
read -r -a families <<<"$(setting RestrictAddressFamilies)"

# forbidden_calls FILE: the calls in FILE (one a line) the filter stops.
forbidden_calls() {
    local call
    while read -r call; do
        if ! grep -qx -- "$call" "$scratch/allowed" || grep -qx -- "$call" "$scratch/denied"; then
            echo "$call"
        fi
    done <"$1"
}

# The check must be able to fail: calls the unit means to forbid are found.
printf '%s\n' read setrlimit setuid reboot >"$scratch/control"
if [ "$(forbidden_calls "$scratch/control" | tr '\n' ' ')" != "setrlimit setuid reboot " ]; then
    echo "FAIL: the filter as read from the unit does not stop setrlimit, setuid and reboot" >&2
    exit 1
fi

# --- One traced transfer.
mkdir "$scratch/server" "$scratch/client"
head -c 1048576 /dev/urandom >"$scratch/server/ugbits.txt"
(cd "$scratch/server" && exec strace -f -qq -e signal=none -s 0 -o "$scratch/trace" "$server_bin") \
    >"$scratch/server.out" 2>"$scratch/server.err" &
tracer_pid=$!
for _ in $(seq 200); do
    grep -q 'SETUP: Bind Completed' "$scratch/server.out" 2>/dev/null && break
    kill -0 "$tracer_pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q 'SETUP: Bind Completed' "$scratch/server.out"; then
    echo "FAIL: the traced server did not start:" >&2
    cat "$scratch/server.err" >&2
    exit 1
fi
# strace writes each line with the traced process's ID in front.
server_pid=$(awk 'NR == 1 { print $1 }' "$scratch/trace")
status=0
(cd "$scratch/client" && exec timeout 120 "$client_bin") >"$scratch/client.out" 2>&1 || status=$?
if [ "$status" -ne 0 ] || ! cmp -s "$scratch/server/ugbits.txt" "$scratch/client/received_ugbits.txt"; then
    echo "FAIL: the transfer from the traced server failed (client status $status):" >&2
    cat "$scratch/client.out" >&2
    exit 1
fi
kill -KILL "$server_pid"
wait "$tracer_pid" 2>/dev/null || true
tracer_pid=
server_pid=

grep -oE '^[0-9]+ +[a-z0-9_]+\(' "$scratch/trace" | sed -E 's/^[0-9]+ +//; s/\($//' | sort -u >"$scratch/used"
failures=0
forbidden=$(forbidden_calls "$scratch/used" | tr '\n' ' ')
if [ -n "$forbidden" ]; then
    echo "FAIL: the server made system calls the unit's SystemCallFilter stops: $forbidden"
    failures=$((failures + 1))
fi
# Families of the sockets it opened, as strace names them (AF_INET, ...).
grep -oE '^[0-9]+ +socket\(AF_[A-Z0-9]+' "$scratch/trace" | sed -E 's/.*\(//' | sort -u >"$scratch/opened"
if [ ! -s "$scratch/opened" ]; then
    echo "FAIL: the trace shows no socket opened; the trace is not of the server"
    failures=$((failures + 1))
fi
while read -r family; do
    allowed=no
    for wanted in "${families[@]}"; do
        [ "$family" = "$wanted" ] && allowed=yes
    done
    [ "$allowed" = yes ] || {
        echo "FAIL: the server opened an $family socket; the unit allows only ${families[*]}"
        failures=$((failures + 1))
    }
done <"$scratch/opened"

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "the server's $(wc -l <"$scratch/used") system calls in a transfer all pass the unit's filter:" \
     "$(tr '\n' ' ' <"$scratch/used")"
echo "its sockets: $(tr '\n' ' ' <"$scratch/opened")(allowed: ${families[*]})"
