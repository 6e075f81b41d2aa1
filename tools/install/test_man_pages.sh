#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual pages as the build makes them: each renders with groff's mdoc
# macros without a single warning, passes "mandoc -T lint" without a warning
# (where mandoc is installed: it also holds the sections to mdoc's order),
# names the project and its version in its footer (.Os), has the sections a
# reader looks for (EXAMPLES among them), and lists under DIAGNOSTICS every
# start-up failure its program reports (each message the program's fail()
# is given, read from its source) and, for the server and the client, the
# usage line they print when given an argument.
# Usage: test_man_pages.sh SOURCE_DIR MAN_DIR
set -euo pipefail
source_dir=$(realpath "$1")
man_dir=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
# shellcheck source-path=SCRIPTDIR source=../lib/scratch.sh
. "$here/../lib/scratch.sh"
start_scratch
# shellcheck source-path=SCRIPTDIR source=../lib/checks.sh
. "$here/../lib/checks.sh"
require_tools groff

# page NAME SECTION SOURCE PREFIX [EXTRA_SECTION...]: checks man_dir's page
# NAME.SECTION; SOURCE is the program's main source ("" for none) and PREFIX
# what its messages start with.
page() {
    local name=$1 section=$2 source=$3 prefix=$4
    shift 4
    local file=$man_dir/$name.$section
    if [ ! -f "$file" ]; then
        fail "$name($section): no page $file"
        return
    fi
    if ! groff -mdoc -ww -z "$file" 2>"$scratch/$name.warnings" || [ -s "$scratch/$name.warnings" ]; then
        fail "$name($section): groff -mdoc -ww warns:$(printf '\n'; cat "$scratch/$name.warnings")"
    fi
    if command -v mandoc >/dev/null 2>&1; then
        mandoc -T lint -W warning "$file" >"$scratch/$name.lint" 2>&1 || true
        if [ -s "$scratch/$name.lint" ]; then
            fail "$name($section): mandoc -T lint warns:$(printf '\n'; cat "$scratch/$name.lint")"
        fi
    fi
    grep -qx "\\.Dt $(tr '[:lower:]' '[:upper:]' <<<"$name") $section" "$file" ||
        fail "$name($section): its .Dt line does not name $name in section $section"
    grep -qx '\.Os ugbits-transfer [0-9][0-9.]*' "$file" ||
        fail "$name($section): its .Os line does not name the project and its version: $(grep '^\.Os' "$file")"
    local heading
    for heading in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES DIAGNOSTICS "SEE ALSO" "$@"; do
        grep -qx "\\.Sh $heading" "$file" || fail "$name($section): no section $heading"
    done
    [ -n "$source" ] || return 0
    # The .It lines of the page, with groff's \(dq read as a double quote.
    sed -n 's/^\.It "\(.*\)"$/\1/p' "$file" | sed 's/\\(dq/"/g' >"$scratch/$name.items"
    local message found=0
    while IFS= read -r message; do
        found=$((found + 1))
        grep -qF -- "$prefix$message" "$scratch/$name.items" ||
            fail "$name($section): DIAGNOSTICS does not list \"$prefix$message\" ($source)"
    done < <(grep -o 'fail("\([^"\\]\|\\.\)*"' "$source_dir/$source" | sed 's/^fail("//; s/"$//; s/\\"/"/g')
    [ "$found" -gt 0 ] || fail "$name($section): no fail(\"...\") message found in $source"
}

# usage_listed NAME SECTION CONSTANT: the page lists under DIAGNOSTICS the
# usage line that protocol/no_arguments.h defines as CONSTANT (its string
# pieces joined, without the newline).
usage_listed() {
    local usage
    usage=$(awk -v name="$3" '
        index($0, "char " name "[]") { on = 1 }
        on { line = $0; while (match(line, /"[^"]*"/)) { text = text substr(line, RSTART + 1, RLENGTH - 2); line = substr(line, RSTART + RLENGTH) } }
        on && /;$/ { exit }
        END { sub(/\\n$/, "", text); print text }' "$source_dir/protocol/no_arguments.h")
    [ -n "$usage" ] || fail "$1($2): no $3 in protocol/no_arguments.h"
    grep -qxF ".It \"$usage\"" "$man_dir/$1.$2" || fail "$1($2): DIAGNOSTICS does not list the usage line \"$usage\""
}

page ugbits-server 8 server/Server.cpp "server: " "SECURITY CONSIDERATIONS" FILES
usage_listed ugbits-server 8 SERVER_USAGE
page ugbits-client 1 client/Client.cpp "client: " FILES
usage_listed ugbits-client 1 CLIENT_USAGE
page ugbits-probe 8 tools/probe/ugbits_probe.cpp "ugbits-probe: "
# The kit's page, where the build has tests.
if [ -e "$man_dir/ugbits-conform.1" ]; then
    page ugbits-conform 1 "" ""
fi

end_checks "manual page checks"
echo "every manual page renders without a warning and lists its program's start-up failures"
