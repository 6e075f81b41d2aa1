#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the server's systemd unit as "cmake --install" writes it, installed
# from BUILD_DIR with the prefix /usr/local under a scratch root:
#   - the install lists exactly one unit, and its ExecStart path is a file
#     the same install lists: the installed copy of SERVER_BINARY;
#   - it holds the settings it is meant to (working directory, restart,
#     dynamic user, sandbox, address families), with nothing left of its
#     template;
#   - systemd-analyze verify accepts it without a warning (a temporary copy
#     points ExecStart at the server under the scratch root) and rejects two
#     broken copies, which shows the check can fail;
#   - systemd-analyze security rates its exposure at 2.0 or lower;
#   - the template unit of servers that share the port, written from its
#     source for the same installed server, differs from the unit only where
#     it must (one dynamic user for all instances, the unit it conflicts
#     with, its comments and description), and an instance of it passes
#     verify and security the same way; this build installs it only when
#     its server shares the port.
# systemd-analyze works here without a running systemd: verify loads the unit
# files with a manager of its own. Starting the unit needs a real systemd and
# is not tried.
# Usage: test_unit.sh BUILD_DIR SERVER_BINARY
set -euo pipefail
build_dir=$(realpath "$1")
server_bin=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
# shellcheck source-path=SCRIPTDIR source=../lib/scratch_install.sh
. "$here/../lib/scratch_install.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/scratch.sh
. "$here/../lib/scratch.sh"
start_scratch
# shellcheck source-path=SCRIPTDIR source=../lib/checks.sh
. "$here/../lib/checks.sh"

# --- The install: one unit, starting a program the install put there.
root=$scratch/root
scratch_install "$build_dir" "$root" --prefix /usr/local
unit=$root$(installed_unit "$root")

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
exec_path=$(setting Service ExecStart)
case $exec_path in
/usr/local/*/ugbits-server) ;;
*) fail "[Service] ExecStart is \"$exec_path\", not the ugbits-server installed under /usr/local" ;;
esac
grep -qxF -- "$exec_path" "$root.manifest" || fail "ExecStart names $exec_path, which the install does not list"
installed=$root$exec_path
cmp -s "$server_bin" "$installed" || fail "the program at $exec_path is not the server built in $build_dir"
expect_setting Service WorkingDirectory /srv/ugbits
expect_setting Service Restart on-failure
expect_setting Service DynamicUser yes
expect_setting Service NoNewPrivileges yes
expect_setting Service ProtectSystem strict
expect_setting Service ProtectHome read-only
expect_setting Service PrivateTmp yes
expect_setting Service RestrictAddressFamilies AF_INET
expect_setting Install WantedBy multi-user.target
expect_setting Unit Documentation 'man:ugbits-server(8)'
for key in User Group; do
    [ -z "$(setting Service "$key")" ] || fail "[Service] $key is set: the dynamic user is to be used"
done
if grep -n '@[A-Za-z_]*@' "$unit"; then
    fail "the installed unit still holds template variables (above)"
fi

if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "FAIL: systemd-analyze is missing (Debian package systemd); the unit cannot be verified"
    exit 1
fi

# verify_copy NAME SED_SCRIPT: writes the unit, edited by SED_SCRIPT, as
# NAME/ugbits-server.service with ExecStart at the installed server, runs
# systemd-analyze verify on it and leaves its status in $verify_status and its
# messages about the unit in $scratch/NAME/messages. The unit's own name
# must stay, as verify checks it against the file name. verify asks man for
# each page the unit's Documentation= names: it looks among the pages this
# install put under the scratch root only.
verify_copy() {
    local name=$1 edit=$2
    mkdir -p "$scratch/$name"
    local copy=$scratch/$name/ugbits-server.service
    sed -e "s|^ExecStart=$exec_path\$|ExecStart=$installed|" -e "$edit" "$unit" >"$copy"
    verify_status=0
    (cd "$scratch/$name" && MANPATH=$root/usr/local/share/man systemd-analyze verify ./ugbits-server.service) \
        >"$scratch/$name/output" 2>&1 \
        || verify_status=$?
    grep -F 'ugbits-server.service' "$scratch/$name/output" >"$scratch/$name/messages" || true
}

# The unit as installed: accepted, and nothing said about it.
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
verify_copy missing_page 's|^Documentation=.*|Documentation=man:ugbits-no-such-page(8)|'
grep -q 'ugbits-no-such-page' "$scratch/missing_page/messages" \
    || fail "verify said nothing of a page that is not installed: $(cat "$scratch/missing_page/output")"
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

# --- The template unit of servers that share the port.
template_source=$here/ugbits-server@.service.in
template_listed=$(grep -c '/ugbits-server@\.service$' "$root.manifest" || true)
if grep -qx 'SERVER_SHARE_PORT:STRING=ON' "$build_dir/CMakeCache.txt"; then
    [ "$template_listed" -eq 1 ] || fail "a server that shares its port is installed without the template unit"
else
    [ "$template_listed" -eq 0 ] || fail "the template unit is installed for a server that cannot share its port"
fi
mkdir -p "$scratch/template"
template=$scratch/template/ugbits-server@.service
sed "s|@UGBITS_SERVER_PATH@|$installed|" "$template_source" >"$template"
# The settings, comments dropped: the unit's plus exactly these.
settings_of() { grep -v -E '^[ \t]*([#;]|$)' "$1" | grep -v -E '^(Description|ExecStart)='; }
diff <(settings_of "$scratch/shipped/ugbits-server.service") <(settings_of "$template") |
    grep '^[<>]' >"$scratch/template/diff" || true
expected_diff=$(printf '%s\n' '> Conflicts=ugbits-server.service' '> User=ugbits-server')
[ "$(cat "$scratch/template/diff")" = "$expected_diff" ] ||
    fail "the template unit's settings differ from the unit's other than by Conflicts and User:$(printf '\n'; cat "$scratch/template/diff")"
if grep -n '@[A-Za-z_]*@' "$template"; then
    fail "the template unit still holds template variables (above)"
fi
template_status=0
(cd "$scratch/template" && MANPATH=$root/usr/local/share/man systemd-analyze verify ./ugbits-server@1.service) >"$scratch/template/output" 2>&1 ||
    template_status=$?
if [ "$template_status" -ne 0 ] || grep -qF 'ugbits-server@' "$scratch/template/output"; then
    cat "$scratch/template/output"
    fail "systemd-analyze verify found fault with an instance of the template unit (status $template_status)"
fi
if ! systemd-analyze security --offline=yes --threshold=20 "$scratch/template/ugbits-server@1.service" \
        >"$scratch/template/security" 2>&1; then
    cat "$scratch/template/security"
    fail "systemd-analyze security rates an instance of the template unit's exposure above 2.0"
fi

end_checks "unit checks"
echo "all unit checks passed"
