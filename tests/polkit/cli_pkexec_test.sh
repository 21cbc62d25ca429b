#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# orvkest-cli run by an ordinary user, as a person would: every drive command
# goes through the real pkexec to orvkest-helper, which acts for that user.
# A user made for the test creates a vault in its own folder, writes a file,
# closes, reopens with the password, meets a busy close and asks the programs
# to quit, changes the password.
#
#   cli_pkexec_test.sh ORVKEST_CLI ORVKEST_HELPER HELPER_POLICY
#
# Uses the real drive folder /media/B (pkexec gives the helper a clean
# environment), so it runs alone; skips (77) when that folder is in use or the
# machine cannot run polkit.
set -uo pipefail

here=$(dirname "$(readlink -f "$0")")
fixture=$here/with-polkit.sh
[ $# -eq 3 ] || { echo "usage: $0 ORVKEST_CLI ORVKEST_HELPER HELPER_POLICY" >&2; exit 2; }
cli=$(readlink -f "$1") helper=$(readlink -f "$2") policy=$(readlink -f "$3")
drive=/media/B

skip() { echo "SKIPPED: $*"; exit 77; }
reasons=$("$fixture" --check 2>&1) || skip "$reasons"
for p in useradd userdel setpriv losetup findmnt; do
    command -v "$p" >/dev/null 2>&1 || skip "no $p"
done
[ -e /dev/loop-control ] && [ -e /dev/fuse ] || skip "no loop driver or no FUSE"
command -v ntfs-3g >/dev/null 2>&1 || skip "no ntfs-3g"
findmnt -rn --mountpoint "$drive" >/dev/null 2>&1 && skip "$drive is in use on this machine"

user=orvkest-cli$$
tmp=$(mktemp -d /var/tmp/orvkest-pkexec.XXXXXX)
made_user=false
cleanup() {
    local status=$?
    trap '' INT TERM HUP
    if $made_user; then
        pkill -KILL -u "$user" 2>/dev/null
        sleep 0.2
    fi
    # Whatever the test left open on the drive is closed by root.
    if findmnt -rn --mountpoint "$drive" >/dev/null 2>&1 || losetup -a | grep -q "$tmp"; then
        env -u PKEXEC_UID -u SUDO_UID "$cli" close >/dev/null 2>&1 || umount "$drive" 2>/dev/null
    fi
    $made_user && { userdel "$user" || echo "could not remove the user $user" >&2; }
    rm -rf -- "$tmp"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

useradd -M -r -s /bin/sh -d /nonexistent "$user" || { echo "useradd $user failed" >&2; exit 1; }
made_user=true
chmod 0755 "$tmp"
mkdir -m 0700 "$tmp/vault" && chown "$user:" "$tmp/vault"
# The user's part runs from a copy the user can read.
install -m 0755 "$here/cli_pkexec_user.sh" "$tmp/user.sh"
for program in "$cli" "$helper"; do
    setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups -- test -x "$program" ||
        skip "the user cannot reach $program (a folder on the way is closed to others)"
done

ORVKEST_HELPER=$helper "$fixture" --user "$user" --policy "$policy" --allow org.orvkest.helper -- \
    bash "$tmp/user.sh" "$cli" "$tmp/vault" "$drive"
status=$?

# What root sees afterwards: the image is the user's, nothing is left bound.
failures=0
owner=$(stat -c %U:%a "$tmp/vault/MyKest.KST" 2>/dev/null)
if [ "$owner" = "$user:600" ]; then echo "ok: the image belongs to the user, mode 600"; else
    echo "FAILED: the image is $owner"; failures=$((failures + 1)); fi
if losetup -a | grep -q "$tmp"; then echo "FAILED: a loop device still holds the vault"; failures=$((failures + 1)); fi
[ "$status" -eq 0 ] && [ "$failures" -eq 0 ] && echo "all steps passed"
[ "$status" -eq 0 ] && exit "$failures"
exit "$status"
