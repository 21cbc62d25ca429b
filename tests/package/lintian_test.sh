#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package of a build, checked by lintian: cpack -G DEB makes the
# package into a folder of its own, lintian looks at it, and any error
# (a line "E: ...") fails the test. Warnings are printed, not failed on.
#
#   lintian_test.sh BUILD_DIR
#
# Exit status: 0 no errors, 1 errors (or the package was not made), 77
# skipped (no lintian, no dpkg-deb, no cpack).
set -euo pipefail

here=$(dirname "$(readlink -f "$0")")
# shellcheck source-path=SCRIPTDIR source=make-deb.sh
. "$here/make-deb.sh"

build_dir=${1:?usage: lintian_test.sh BUILD_DIR}
find_cpack "$build_dir"

for tool in lintian dpkg-deb; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is missing (scripts/deps.sh installs it)"
        exit 77
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/orvkest-lintian.XXXXXX")
trap 'rm -rf "$work"' EXIT

make_deb "$build_dir" "$work"
echo "package: $(basename "$deb")"
dpkg-deb --field "$deb" Package Version Depends

# lintian exits non-zero when it finds an error, and also when it cannot do
# its work: the E: lines tell which.
set +e
lintian --tag-display-limit 0 "$deb" >"$work/lintian.out" 2>"$work/lintian.err"
lintian_status=$?
set -e
if [ "$lintian_status" -ne 0 ] && ! grep -q '^E: ' "$work/lintian.out"; then
    echo "FAIL: lintian did not run (status $lintian_status):"
    cat "$work/lintian.out" "$work/lintian.err"
    exit 1
fi

errors=$(grep -c '^E: ' "$work/lintian.out" || true)
warnings=$(grep -c '^W: ' "$work/lintian.out" || true)
grep '^W: ' "$work/lintian.out" || true
if [ "$errors" -gt 0 ]; then
    echo "FAIL: lintian found $errors error(s):"
    grep '^E: ' "$work/lintian.out"
    exit 1
fi
echo "lintian: no errors, $warnings warning(s)"
