#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds both programs and moves a freshly generated 1 MiB file from the server
# to the client over loopback, each in a temporary directory of its own; then
# compares the two files, reports, stops the server and removes everything.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source-path=SCRIPTDIR source=packages.sh
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}"

cmake -S . -B build/run -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/run -j "$(nproc)" >/dev/null
bin=$(pwd)/build/run

work=$(mktemp -d)
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir "$work/server" "$work/client"
head -c 1048576 /dev/urandom >"$work/server/ugbits.txt"

(cd "$work/server" && exec "$bin/server") >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
    grep -q 'SETUP: Bind Completed' "$work/server.log" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q 'SETUP: Bind Completed' "$work/server.log"; then
    cat "$work/server.log" >&2
    echo "demo: the server did not start" >&2
    exit 1
fi
sed 's/^/server | /' "$work/server.log"

set +e
(cd "$work/client" && exec "$bin/client") 2>&1 | sed 's/^/client | /'
status=${PIPESTATUS[0]}
set -e
sed -n '4,$s/^/server | /p' "$work/server.log"

if [ "$status" -ne 0 ]; then
    echo "demo: FAILED, the client exited with status $status" >&2
    exit 1
fi
if cmp -s "$work/server/ugbits.txt" "$work/client/received_ugbits.txt"; then
    echo "demo: OK, $(stat -c %s "$work/client/received_ugbits.txt") bytes arrived intact" \
         "(sha256 $(sha256sum <"$work/client/received_ugbits.txt" | cut -c1-16)...)"
else
    echo "demo: FAILED, received_ugbits.txt differs from ugbits.txt" >&2
    exit 1
fi
