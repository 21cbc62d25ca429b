#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The desktop program does no drive work of its own: the root helper does.
# Fails when its binary defines any of the drive work's routines (attach,
# mount, format, detach, LUKS), or needs libcryptsetup.
#   desktop_links_no_drive_work.sh PROGRAM
set -euo pipefail
program=${1:?usage: $0 PROGRAM}
for tool in nm readelf c++filt; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing (binutils)"; exit 77; }
done
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }

# The entry points of the drive work, as the engine names them.
drive_work='^(Luks[A-Z][A-Za-z]*|AttachImgFd|AttachImgFdAt|AttachVirtualDiskFd|MountVaultDevice|FormatVaultDevice|DetachVirtualDisk|OpenKest|InitKest|InitEncryptedKest|CheckKest|RepairKest|CheckVault|UnlockClosedImage|LoopDevice::Attach)\('

bad=0
defined=$(nm --defined-only "$program" | awk '$2 ~ /^[TtWw]$/ {print $3}' | c++filt)
if found=$(grep -E "$drive_work" <<<"$defined"); then
    echo "$program defines drive work:" >&2
    sed 's/^/  /' <<<"$found" >&2
    bad=1
fi
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if grep -q '^libcryptsetup' <<<"$needed"; then
    echo "$program needs libcryptsetup" >&2
    bad=1
fi
# The check must see what it checks: a stripped binary would pass anything.
if ! grep -qE '^(ResolveDrive|MountPoint)\(' <<<"$defined"; then
    echo "$program has no symbols to check (stripped?)" >&2
    bad=1
fi
[ "$bad" -eq 0 ] && echo "$program: no drive work, no libcryptsetup"
exit "$bad"
