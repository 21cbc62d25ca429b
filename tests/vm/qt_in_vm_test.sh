#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs cases of a Qt Test program of the build tree inside a guest that boots
# one of Debian's kernels (run-in-vm.sh), offscreen, between the session
# stand-ins' private buses, and checks that each named case passed there:
#
#   qt_in_vm_test.sh KERNEL BUILD_DIR SOURCE_DIR TEST_PROGRAM CASE...
#
# Fails when a case failed, skipped or did not run. Exits 77 with the reason
# when this machine cannot run the guest.
set -uo pipefail

here=$(dirname "$(readlink -f "$0")")
[ $# -ge 5 ] || { echo "usage: $0 KERNEL BUILD_DIR SOURCE_DIR TEST_PROGRAM CASE..." >&2; exit 2; }
kernel=$1 build_dir=$(readlink -f "$2") source_dir=$(readlink -f "$3") program=$(readlink -f "$4")
shift 4

log=$(mktemp /tmp/qt-in-vm.XXXXXX)
trap 'rm -f -- "$log"' EXIT
"$here/run-in-vm.sh" --kernel "$kernel" --share "$build_dir" --timeout "${ORVKEST_VM_TIMEOUT:-600}" -- \
    env QT_QPA_PLATFORM=offscreen QT_QPA_FONTDIR=/usr/share/fonts ORVKEST_TRACE= \
    bash "$source_dir/tests/gui/with_session_stand_ins.sh" "$source_dir/tests/gui/session_stand_in.py" \
    "$program" "$@" | tee "$log"
status=${PIPESTATUS[0]}
[ "$status" -eq 77 ] && exit 77

failures=0
if [ "$status" -ne 0 ]; then
    echo "FAILED: the test program in the $kernel guest exited with $status"
    failures=$((failures + 1))
fi
for case in "$@"; do
    if ! grep -q "^PASS   : [A-Za-z_]*::$case()" "$log"; then
        echo "FAILED: $case did not pass in the $kernel guest"
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ] || exit 1
echo "ok: $* passed in the $kernel guest"
