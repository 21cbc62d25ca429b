#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The desktop program in a real GNOME Shell on Wayland, started headless in a
# Debian root (in-root.sh), checked through the shell's own interfaces
# (gnome_checks.py): its tray item, its hotkeys, the shortcut portal, the
# notification of an automatic close, a second start.
#
#   gnome-session.sh ROOTNAME BUILD_DIR ARTIFACTS_DIR
#
# ROOTNAME is gnome48 (Debian 13, GNOME 48) or gnome43 (Debian 12, GNOME 43,
# where there is no shortcut portal: only the tray icon and what the program
# says about its hotkeys are checked). BUILD_DIR holds app/orvkest,
# cli/orvkest-cli, helper/orvkest-helper and res/org.orvkest.helper.policy.
# Screenshots of each step, the shell's and the program's logs go to
# ARTIFACTS_DIR (made if missing; its *.png and *.log are replaced).
#
# The program runs as a user made in the root for the run, in a session of
# its own (dbus-run-session), and reaches its helper through the real pkexec
# and polkitd (tests/polkit/with-polkit.sh inside the root). Everything ends
# with the root's namespaces.
#
# Prints "ok: ..." or "FAIL: ..." for each check; exit status 0 when all
# passed, 1 when one failed, 77 ("SKIP: reason") when this machine cannot run
# it.
set -uo pipefail

here=$(dirname "$(readlink -f "$0")")
user=orvkest-gnome

case ${1:-} in
--in-root)
    # Second stage, as root inside the root: a vault folder, then the user's
    # session through pkexec's polkit.
    shift
    rootname=$1 build=$2 artifacts=$3
    home=/home/$user
    uid=$(id -u "$user")
    shots=/tmp/gnome-artifacts
    install -d -m 0755 -o "$user" "$shots"
    # Whatever happens, the screenshots and logs reach the host's folder.
    trap 'cp -f "$shots"/* "$artifacts"/ 2>/dev/null' EXIT
    for p in "$build/app/orvkest" "$build/helper/orvkest-helper" "$build/cli/orvkest-cli"; do
        setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups -- test -x "$p" ||
            { echo "SKIP: $user cannot run $p (a folder on the way is closed to others)"; exit 77; }
    done
    case $rootname in gnome43) expect=gnome43 ;; *) expect=gnome48 ;; esac
    "$here/../polkit/with-polkit.sh" --user "$user" --policy "$build/res/org.orvkest.helper.policy" \
        --allow org.orvkest.helper -- \
        env XDG_RUNTIME_DIR="/run/user/$uid" ORVKEST_HELPER="$build/helper/orvkest-helper" \
        XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland XDG_SESSION_DESKTOP=gnome \
        dbus-run-session -- python3 "$here/gnome_checks.py" --desktop "$expect" \
        --build "$build" --artifacts "$shots" --source "$(readlink -f "$here/../..")" 2>"$shots/session-bus.log"
    exit $?
    ;;
esac

[ $# -eq 3 ] || { echo "usage: $0 ROOTNAME BUILD_DIR ARTIFACTS_DIR" >&2; exit 2; }
rootname=$1
build=$(readlink -f "$2")
artifacts=$3
for p in app/orvkest cli/orvkest-cli helper/orvkest-helper res/org.orvkest.helper.policy; do
    [ -e "$build/$p" ] || { echo "SKIP: no $build/$p (build the program first)"; exit 77; }
done
[ -e /dev/loop-control ] || { echo "SKIP: no /dev/loop-control: the loop driver is missing"; exit 77; }
[ -e /dev/fuse ] || { echo "SKIP: no /dev/fuse: FUSE is missing"; exit 77; }
mkdir -p "$artifacts" || exit 1
artifacts=$(readlink -f "$artifacts")
rm -f "$artifacts"/*.png "$artifacts"/*.log
started=$(date +%s)
"$here/in-root.sh" "$rootname" --share "$build" --share "$artifacts" --user "$user" -- \
    "$here/gnome-session.sh" --in-root "$rootname" "$build" "$artifacts"
status=$?
echo "gnome-session: $rootname run took $(( $(date +%s) - started )) s (exit $status)"
exit "$status"
