#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs engine tests of the build tree inside a guest that boots one of
# Debian's kernels (run-in-vm.sh), and checks that the guest really ran them:
#
#   engine_in_vm_test.sh KERNEL BUILD_DIR ENGINE_TESTS GTEST_FILTER
#
# Fails when the tests fail, when the guest ran another number of tests than
# the filter selects here (none, or the binary stopped half-way), or when all
# of them skipped (the guest lacks the loop driver, FUSE or ntfs-3g). Exits 77
# with the reason when this machine cannot run the guest.
set -uo pipefail

here=$(dirname "$(readlink -f "$0")")
[ $# -eq 4 ] || { echo "usage: $0 KERNEL BUILD_DIR ENGINE_TESTS GTEST_FILTER" >&2; exit 2; }
kernel=$1 build_dir=$(readlink -f "$2") binary=$(readlink -f "$3") filter=$4

# The cases that the filter selects: suite lines end in a dot, cases are
# indented below them.
expected=$("$binary" --gtest_list_tests --gtest_filter="$filter" | grep -c '^  ')
[ "$expected" -gt 0 ] || { echo "FAILED: the filter $filter selects no test" >&2; exit 1; }

log=$(mktemp /tmp/engine-in-vm.XXXXXX)
trap 'rm -f -- "$log"' EXIT
"$here/run-in-vm.sh" --kernel "$kernel" --share "$build_dir" --timeout "${ORVKEST_VM_TIMEOUT:-600}" -- \
    "$binary" --gtest_filter="$filter" --gtest_color=no | tee "$log"
status=${PIPESTATUS[0]}
[ "$status" -eq 77 ] && exit 77

# gtest's summary: "[==========] N tests from M test suites ran." and
# "[  SKIPPED ] S tests, listed below:" (absent when none skipped).
ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p' "$log" | tail -n1)
skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?, listed below:.*/\1/p' "$log" | tail -n1)
skipped=${skipped:-0}
failures=0
if [ "$status" -ne 0 ]; then
    echo "FAILED: the tests in the $kernel guest exited with $status"
    failures=$((failures + 1))
fi
if [ -z "$ran" ]; then
    echo "FAILED: no gtest summary from the $kernel guest"
    failures=$((failures + 1))
elif [ "$ran" -ne "$expected" ]; then
    echo "FAILED: the $kernel guest ran $ran tests, the filter selects $expected"
    failures=$((failures + 1))
elif [ "$skipped" -ge "$ran" ]; then
    echo "FAILED: all $ran tests skipped in the $kernel guest"
    failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
echo "ok: $ran tests ran in the $kernel guest, $skipped skipped"
