#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shell blocks of the READMEs marked as runnable (an HTML comment
# "<!-- runnable -->" on the line before the block's ```sh fence), each run
# as written, as a user would paste it into a fresh root shell at the top of
# the repository: in a copy of the source tree (no build directory of the
# developer's), with a home directory of its own, in private mount and
# network namespaces where /usr/local is an empty file system of its own, so
# that an install there changes nothing outside. A block passes when every
# command in it succeeds (bash -e). Blocks that install Debian packages or
# need hosts of their own are not marked: tools/install/check_package_install.sh
# and the balancer's tests run those steps.
# Usage: test_readme_blocks.sh SOURCE_DIR [README...]  (default: every README.md)
set -euo pipefail
source_dir=$(realpath "$1")
shift
here=$(dirname "$(realpath "$0")")
# shellcheck source-path=SCRIPTDIR source=../lib/scratch.sh
. "$here/../lib/scratch.sh"
start_scratch
[ -n "${KEEP_BLOCKS:-}" ] && keep_scratch=1
# shellcheck source-path=SCRIPTDIR source=../lib/checks.sh
. "$here/../lib/checks.sh"

readmes=("$@")
if [ ${#readmes[@]} -eq 0 ]; then
    while IFS= read -r file; do
        readmes+=("$file")
    done < <(cd "$source_dir" && find . -path ./build -prune -o -name README.md -print | sed 's|^\./||' | LC_ALL=C sort)
fi

# The blocks, one file each: scratch/blocks/N.sh, and N.where naming its
# README and line.
mkdir "$scratch/blocks"
for readme in "${readmes[@]}"; do
    awk -v out="$scratch/blocks" -v readme="$readme" -v name="${readme//[^A-Za-z0-9]/_}" '
        BEGIN { n = 0 }
        /^<!-- runnable -->$/ { marked = NR; next }
        marked == NR - 1 && /^```sh$/ {
            block = sprintf("%s/%s.%d", out, name, NR)
            printf "%s line %d\n", readme, NR > (block ".where")
            inside = 1; next
        }
        inside && /^```$/ { inside = 0; close(block ".sh"); next }
        inside { print > (block ".sh") }
        { marked = 0 }
    ' "$source_dir/$readme"
done
mapfile -t blocks < <(find "$scratch/blocks" -name '*.sh' | LC_ALL=C sort)
if [ ${#blocks[@]} -eq 0 ]; then
    echo "FAIL: no README block is marked <!-- runnable -->" >&2
    exit 1
fi

unshare_args=(-m -n)
[ "$(id -u)" -eq 0 ] || unshare_args=(-r -m -n)
for block in "${blocks[@]}"; do
    where=$(cat "${block%.sh}.where")
    copy=$scratch/copy home=$scratch/home
    rm -rf "$copy" "$home"
    mkdir "$copy" "$home"
    tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
    # The block runs in a shell of its own, its commands echoed to its log.
    # shellcheck disable=SC2016 # $0 is the inner shell's: the block
    if ! (cd "$copy" && HOME=$home unshare "${unshare_args[@]}" \
            bash -c 'mount --make-rprivate / && mount -t tmpfs tmpfs /usr/local && exec bash -e -x "$0"' \
            "$block") >"${block%.sh}.log" 2>&1; then
        fail "the block at $where failed:$(printf '\n'; cat "$block"; echo ---; tail -n 30 "${block%.sh}.log")"
    else
        echo "ran the block at $where ($(grep -c . "$block") lines)"
    fi
done

end_checks "README blocks"
echo "every runnable README block (${#blocks[@]}) ran as written"
