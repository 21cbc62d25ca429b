#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the benchmarks of an existing build folder; builds nothing.
#   bench/run.sh BUILD_DIR [--phases]
# --phases adds where the engine's time goes (step by step, trace lines).
# Needs root, the loop driver and FUSE (bench_create excepted); without them
# the benchmarks say why and exit 0. Takes a few minutes.
set -eu
if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [--phases]" >&2
    exit 2
fi
build=$1
shift
dir="$build/bench"
for b in bench_create bench_drive bench_open bench_ntfs_drivers bench_encrypted bench_space bench_vs_ext4; do
    if [ ! -x "$dir/$b" ]; then
        echo "$0: $dir/$b is missing; build it first: cmake --build $build --target $b" >&2
        exit 2
    fi
done
status=0
"$dir/bench_create" "$@" || status=1
"$dir/bench_drive" "$@" || status=1
"$dir/bench_open" "$@" || status=1
"$dir/bench_ntfs_drivers" || status=1
"$dir/bench_encrypted" || status=1
"$dir/bench_space" || status=1
"$dir/bench_vs_ext4" || status=1
exit $status
