#!/usr/bin/env bash
# Checks the example systemd unit of the server:
#   - it holds the settings it is meant to (start path, working directory,
#     restart, dynamic user, sandbox, address families);
#   - its ExecStart path is where "cmake --install" puts the server with the
#     default prefix;
#   - systemd-analyze verify accepts it without a warning (a temporary copy
#     points ExecStart at that installed server) and rejects two broken copies,
#     which shows the check can fail;
#   - systemd-analyze security rates its exposure at 2.0 or lower.
# systemd-analyze works here without a running systemd: verify loads the unit
# files with a manager of its own. Starting the unit needs a real systemd and
# is not tried.
# Usage: test_unit.sh UNIT_FILE BUILD_DIR
set -euo pipefail
unit=$(realpath "$1")
build_dir=$(realpath "$2")
scratch=$(mktemp -d)
# cmake --install writes install_manifest.txt into the build tree; whatever
# was there before is put back.
manifest=$build_dir/install_manifest.txt
[ ! -e "$manifest" ] || cp -p "$manifest" "$scratch/manifest.before"
cleanup() {
    if [ -e "$scratch/manifest.before" ]; then
        cp -p "$scratch/manifest.before" "$manifest"
    else
        rm -f "$manifest"
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# --- The settings, as key=value lines of their section (comments dropped).
# setting SECTION KEY: every value KEY has in SECTION, one per line.
setting() {
    awk -v section="[$1]" -v key="$2" '
        /^[ \t]*[#;]/ || /^[ \t]*$/ { next }
        /^\[/ { current = $0; next }
        current == section && index($0, key "=") == 1 { print substr($0, length(key) + 2) }
    ' "$unit"
}
expect_setting() {
    local section=$1 key=$2 wanted=$3 actual
    actual=$(setting "$section" "$key")
    [ "$actual" = "$wanted" ] || fail "[$section] $key is \"$actual\", not \"$wanted\""
}
expect_setting Service ExecStart /usr/local/bin/server
expect_setting Service WorkingDirectory /srv/ugbits
expect_setting Service Restart on-failure
expect_setting Service DynamicUser yes
expect_setting Service NoNewPrivileges yes
expect_setting Service ProtectSystem strict
expect_setting Service ProtectHome read-only
expect_setting Service PrivateTmp yes
expect_setting Service RestrictAddressFamilies AF_INET
expect_setting Install WantedBy multi-user.target
for key in User Group; do
    [ -z "$(setting Service "$key")" ] || fail "[Service] $key is set: the dynamic user is to be used"
done

# --- The install path: the server, installed with the default prefix under a
# scratch root, lands where ExecStart looks for it.
root=$scratch/root
if ! DESTDIR=$root cmake --install "$build_dir" --prefix /usr/local >"$scratch/install.log" 2>&1; then
    cat "$scratch/install.log"
    fail "cmake --install of $build_dir failed"
fi
exec_path=$(setting Service ExecStart)
installed=$root$exec_path
[ -x "$installed" ] || fail "cmake --install puts no executable at $exec_path"

if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "FAIL: systemd-analyze is missing (Debian package systemd); the unit cannot be verified"
    exit 1
fi

# verify_copy NAME SED_SCRIPT: writes the unit, edited by SED_SCRIPT, as
# NAME/ugbits-server.service with ExecStart at the installed server, runs
# systemd-analyze verify on it and leaves its status in $verify_status and its
# messages about the unit in $scratch/NAME/messages. The unit's own name
# must stay, as verify checks it against the file name.
verify_copy() {
    local name=$1 edit=$2
    mkdir -p "$scratch/$name"
    local copy=$scratch/$name/ugbits-server.service
    sed -e "s|^ExecStart=$exec_path\$|ExecStart=$installed|" -e "$edit" "$unit" >"$copy"
    verify_status=0
    (cd "$scratch/$name" && systemd-analyze verify ./ugbits-server.service) >"$scratch/$name/output" 2>&1 \
        || verify_status=$?
    grep -F 'ugbits-server.service' "$scratch/$name/output" >"$scratch/$name/messages" || true
}

# The unit as shipped: accepted, and nothing said about it.
verify_copy shipped ''
if [ "$verify_status" -ne 0 ] || [ -s "$scratch/shipped/messages" ]; then
    cat "$scratch/shipped/output"
    fail "systemd-analyze verify found fault with the unit (status $verify_status)"
fi

# Broken copies: a start path that does not exist fails verify; a misspelt
# key is only a warning, which the check above would catch.
verify_copy missing_program "s|^ExecStart=.*|ExecStart=$scratch/no-such-server|"
[ "$verify_status" -ne 0 ] || fail "verify accepted a unit whose program does not exist"
grep -q 'is not executable' "$scratch/missing_program/messages" \
    || fail "verify did not name the missing program: $(cat "$scratch/missing_program/output")"
verify_copy misspelt_key 's|^PrivateTmp=yes|PrivateTemp=yes|'
grep -q "Unknown key 'PrivateTemp'" "$scratch/misspelt_key/messages" \
    || fail "verify said nothing of a misspelt key: $(cat "$scratch/misspelt_key/output")"

# --- The sandbox as systemd rates it (0 is tightest, 10 is none).
if ! systemd-analyze security --offline=yes --threshold=20 "$scratch/shipped/ugbits-server.service" \
        >"$scratch/security" 2>&1; then
    cat "$scratch/security"
    fail "systemd-analyze security rates the unit's exposure above 2.0"
fi
grep 'Overall exposure level' "$scratch/security" || true
# Without its sandbox the same unit must rate above that, or the rating
# would prove nothing.
mkdir -p "$scratch/bare"
grep -v -E '^(DynamicUser|NoNewPrivileges|CapabilityBoundingSet|AmbientCapabilities|Protect|Private|Proc|Restrict|LockPersonality|MemoryDenyWriteExecute|SystemCall|UMask)' \
    "$scratch/shipped/ugbits-server.service" >"$scratch/bare/ugbits-server.service"
if systemd-analyze security --offline=yes --threshold=20 "$scratch/bare/ugbits-server.service" >/dev/null 2>&1; then
    fail "systemd-analyze security rates the unit without its sandbox at 2.0 or lower too"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures unit checks failed"
    exit 1
fi
echo "all unit checks passed"
