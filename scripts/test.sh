#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds OrvKest and runs every test: once as shipped, once under
# AddressSanitizer and UndefinedBehaviorSanitizer. Uses the presets of
# CMakePresets.json (build/ and build-asan/); with CI=true warnings are errors.
# The virtual-machine tier (label vm) runs with the shipped build only; the
# sanitized build skips it and says so.
set -euo pipefail

. "$(dirname "$0")/as-root.sh"
as_root CI "$0" "$@"
cd "$(dirname "$(readlink -f "$0")")/.."
scripts/deps.sh
scripts/check-layout.sh

if [ "${CI:-}" = true ]; then
    shipped=ci sanitized=asan-ci
else
    shipped=default sanitized=asan
fi
jobs=$(nproc)

cmake --preset "$shipped"
cmake --build --preset "$shipped" -j"$jobs"
ctest --preset "$shipped"

# The asan test presets set ASAN_OPTIONS=detect_leaks=1 and
# UBSAN_OPTIONS=print_stacktrace=1.
cmake --preset "$sanitized"
cmake --build --preset "$sanitized" -j"$jobs"
ctest --preset "$sanitized"
