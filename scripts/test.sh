#!/usr/bin/env bash
# Builds OrvKest and runs every test: once as shipped, once under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=CI "$0" "$@"
fi
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVKEST_GUI=ON
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure --timeout 900)

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DORVKEST_SANITIZE=ON -DORVKEST_GUI=ON
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure --timeout 900)
