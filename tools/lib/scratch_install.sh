# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the tests that look at what "cmake --install" puts where.
#
# scratch_install BUILD_DIR ROOT [ARGUMENT...]: installs the build in
# BUILD_DIR under ROOT (as DESTDIR), passing the arguments on to
# cmake --install (--prefix ...), and leaves the list of the files installed
# in ROOT.manifest: one absolute path a line, as the installed system sees it
# (without ROOT). cmake writes that list into the build tree as
# install_manifest.txt; whatever was there before is put back, so a real
# install's list survives the test. On failure it prints cmake's output and
# returns non-zero.
scratch_install() {
    local build_dir=$1 root=$2
    shift 2
    local manifest=$build_dir/install_manifest.txt
    local saved=$root.manifest-before status=0
    rm -f "$saved" "$root.manifest"
    [ ! -e "$manifest" ] || cp -p "$manifest" "$saved"
    DESTDIR=$root cmake --install "$build_dir" "$@" >"$root.log" 2>&1 || status=$?
    [ "$status" -ne 0 ] || cp "$manifest" "$root.manifest"
    if [ -e "$saved" ]; then
        mv "$saved" "$manifest"
    else
        rm -f "$manifest"
    fi
    if [ "$status" -ne 0 ]; then
        cat "$root.log" >&2
        echo "FAIL: cmake --install $build_dir $* failed (status $status)" >&2
        return 1
    fi
}

# installed_unit ROOT: the path of the server's systemd unit in
# ROOT.manifest (without ROOT); fails unless there is exactly one.
installed_unit() {
    local found
    found=$(grep -c '/ugbits-server\.service$' "$1.manifest" || true)
    if [ "$found" -ne 1 ]; then
        echo "FAIL: the install lists $found files named ugbits-server.service, not one" >&2
        return 1
    fi
    grep '/ugbits-server\.service$' "$1.manifest"
}
