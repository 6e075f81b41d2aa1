# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the balancer's tests, which run in a private network namespace
# of their own (that namespace is the balancer host): further hosts, each a
# network namespace of its own that no other test can see by name, linked to
# the balancer host by veth pairs.
#
# A host's namespace is held by a sleeping process; end_hosts ends those
# (and with them the namespaces, once the processes started in them are gone).
# HOST_PID[NAME] is that process, HOST_NS[NAME] its namespace's file (for
# nsenter --net).
#
#   new_host NAME            a host with its loopback up
#   in_host NAME CMD...      runs CMD in NAME's network namespace
#   link_host NAME LOCAL_IF  a veth pair: LOCAL_IF here, eth0 (up) in NAME
#   link_host NAME LOCAL_IF REMOTE_IF
#                            the same with REMOTE_IF in NAME (a second link)
#   end_hosts                ends every host's holder process

declare -A HOST_PID=() HOST_NS=()

new_host() {
    local name=$1 pid tries=100
    # Holding none of the caller's output open, so that a pipe reading it
    # ends when the caller does.
    unshare -n sleep infinity </dev/null >/dev/null 2>&1 &
    pid=$!
    HOST_PID[$name]=$pid
    HOST_NS[$name]=/proc/$pid/ns/net
    # Until the new namespace is in place, the process still shows ours.
    while [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$(readlink /proc/self/ns/net)" ]; do
        tries=$((tries - 1))
        if [ "$tries" -eq 0 ] || ! kill -0 "$pid" 2>/dev/null; then
            echo "FAIL: cannot make a network namespace for host $name" >&2
            return 1
        fi
        sleep 0.01
    done
    in_host "$name" ip link set lo up
}

in_host() {
    local name=$1
    shift
    nsenter --net="${HOST_NS[$name]}" -- "$@"
}

link_host() {
    local name=$1 local_if=$2 remote_if=${3:-eth0}
    ip link add "$local_if" type veth peer name "$remote_if" netns "${HOST_PID[$name]}"
    ip link set "$local_if" up
    in_host "$name" ip link set "$remote_if" up
}

end_hosts() {
    local name
    for name in "${!HOST_PID[@]}"; do
        kill "${HOST_PID[$name]}" 2>/dev/null || true
        wait "${HOST_PID[$name]}" 2>/dev/null || true
    done
    HOST_PID=()
    HOST_NS=()
}
