# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# Making the Debian package of a build, for the package tests. Sourced, not
# run:
#
#   . make-deb.sh
#   find_cpack BUILD_DIR     sets cpack; fails (1) without a configured build,
#                            skips (77) without cpack
#   make_deb BUILD_DIR DIR   runs cpack -G DEB into DIR and sets deb to the
#                            one package made; fails (1) otherwise
#
# Both end the script that sourced them when they fail or skip, with the
# reason on standard output.

find_cpack() {
    local build_dir=$1
    if [ ! -f "$build_dir/CPackConfig.cmake" ]; then
        echo "FAIL: $build_dir has no CPackConfig.cmake (not a configured build)"
        exit 1
    fi
    # cpack of the same CMake as the build, else the one on PATH.
    cpack=$(sed -n 's/^CMAKE_COMMAND:INTERNAL=\(.*\)cmake$/\1cpack/p' "$build_dir/CMakeCache.txt")
    if [ -z "$cpack" ] || [ ! -x "$cpack" ]; then
        cpack=$(command -v cpack || true)
    fi
    if [ -z "$cpack" ]; then
        echo "SKIP: cpack is missing"
        exit 77
    fi
}

make_deb() {
    local build_dir=$1 dir=$2
    [ -n "${cpack:-}" ] || find_cpack "$build_dir"
    # cpack installs into its own _CPack_Packages folder under -B, so the
    # build tree keeps no trace of this run.
    if ! "$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$dir" >"$dir/cpack.log" 2>&1; then
        echo "FAIL: cpack -G DEB failed:"
        cat "$dir/cpack.log"
        exit 1
    fi
    local debs
    shopt -s nullglob
    debs=("$dir"/*.deb)
    shopt -u nullglob
    if [ "${#debs[@]}" -ne 1 ]; then
        echo "FAIL: expected one .deb from cpack, found ${#debs[@]}:"
        ls -l "$dir"
        cat "$dir/cpack.log"
        exit 1
    fi
    # shellcheck disable=SC2034 # for the script that sourced this
    deb=${debs[0]}
}
