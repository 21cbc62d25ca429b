#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The desktop program on a real X display, driven only as a person would:
# Xvfb with a tray host (trayer), keys and clicks from xdotool. A screenshot
# of every step goes to the artifacts folder.
#
# The program runs as a user made for the test, in a session of its own
# (tests/polkit/with-polkit.sh: a system bus, polkitd, the root helper's
# policy and a rule that allows the helper to the user). Its drive work goes
# through pkexec to the root helper, which drives the machine's /media/B. At
# every step the test checks that no process of the program's runs Qt as
# root. Xvfb, trayer and xdotool run as root; the program reaches the display
# through a key file of the user's.
#
# desktop_e2e.sh ORVKEST ORVKEST_CLI SHOT_TOOL ARTIFACTS_DIR ORVKEST_HELPER HELPER_POLICY
# Exit status 77 means skipped, with the reason on standard output.
set -u

[ $# -eq 6 ] || { echo "usage: $0 ORVKEST ORVKEST_CLI SHOT_TOOL ARTIFACTS_DIR ORVKEST_HELPER HELPER_POLICY" >&2; exit 2; }
here=$(dirname "$(readlink -f "$0")")
. "$here/xsession.sh"
fixture=$here/../polkit/with-polkit.sh
orvkest=$(readlink -f "$1") cli=$(readlink -f "$2") shot=$3 artifacts=$4
helper=$(readlink -f "$5") policy=$(readlink -f "$6")
drive=/media/B

skip() { echo "SKIP: $*"; exit 77; }
fail() {
  echo "FAIL: $*"
  snap "failure"
  for log in "$work"/*.log; do [ -s "$log" ] && { echo "--- $(basename "$log")"; cat "$log"; }; done
  exit 1
}

[ "$(id -u)" = 0 ] || skip "needs root to make a test user and to start polkit"
for tool in Xvfb xauth trayer xdotool xwininfo xprop useradd userdel setpriv pgrep losetup findmnt flock; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (Debian packages xvfb, xauth, trayer, xdotool, x11-utils, passwd, util-linux, procps)"
done
reasons=$("$fixture" --check 2>&1) || skip "$reasons"
[ -e /dev/loop-control ] || skip "no /dev/loop-control: the loop driver is missing"
[ -e /dev/fuse ] || skip "no /dev/fuse: FUSE is missing"
command -v mkntfs >/dev/null || [ -x /usr/sbin/mkntfs ] || skip "mkntfs is not installed (Debian package ntfs-3g)"
# pkexec gives the helper a clean environment: it works on the machine's drive.
findmnt -rn --mountpoint "$drive" >/dev/null 2>&1 && skip "$drive is in use on this machine"

user=orvkest-e2e$$
work= made_user=false
xvfb_pid= trayer_pid= session_pid= app_pid= other_pid=
step=0
# The program's environment: the helper it starts, no folders of the tests'
# (the helper sees none of them), a settings key of the user's own.
unset ORVKEST_STATE_DIR ORVKEST_LOCK_DIR ORVKEST_DRIVE SUDO_UID PKEXEC_UID
export ORVKEST_HELPER=$helper

snap() {
  step=$((step + 1))
  [ -n "${DISPLAY:-}" ] && "$shot" "$artifacts/$(printf '%02d' "$step")-$1.png" 2>/dev/null
}

cleanup() {
  local status=$?
  trap '' INT TERM HUP
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  stop_pid "$other_pid"
  # The session: with-polkit.sh stops what it started (its command, polkitd,
  # the bus) and removes its files; that takes a few seconds each.
  if [ -n "$session_pid" ]; then
    kill -TERM "$session_pid" 2>/dev/null
    wait_until 400 bash -c "! kill -0 $session_pid 2>/dev/null" || kill -KILL "$session_pid" 2>/dev/null
    wait "$session_pid" 2>/dev/null
  fi
  # Whatever the program left: the command-line front end closes it as root,
  # and anything still there is released by force.
  if findmnt -rn --mountpoint "$drive" >/dev/null 2>&1 || [ -n "$(losetup -j "$work/vault/MyKest.KST" 2>/dev/null)" ]; then
    "$cli" close >/dev/null 2>&1
  fi
  if mountpoint -q "$drive" 2>/dev/null; then umount "$drive" 2>/dev/null || umount -l "$drive"; fi
  [ -n "$work" ] && losetup -j "$work/vault/MyKest.KST" -O NAME -n 2>/dev/null | while read -r dev; do losetup -d "$dev"; done
  [ -n "$trayer_pid" ] && stop_pid "$trayer_pid"
  stop_pid "$xvfb_pid"
  release_user "$user" "$made_user" "$work"
  exit "$status"
}
trap cleanup EXIT
exit_on_signals

work=$(mktemp -d /var/tmp/orvkest-desktop.XXXXXX)
chmod 0755 "$work" # the user passes through to its folders
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png
useradd -M -r -s /bin/sh -d "$work/home" "$user" || fail "useradd $user failed"
made_user=true
uid=$(id -u "$user")
for d in home runtime vault; do
  mkdir -m 0700 "$work/$d" && chown "$user:" "$work/$d" || fail "cannot make $work/$d"
done
as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups --)
for program in "$orvkest" "$helper"; do
  "${as_user[@]}" test -x "$program" || skip "the user cannot reach $program (a folder on the way is closed to others)"
done

mounted() { findmnt -rn --mountpoint "$drive" >/dev/null 2>&1; }
unmounted() { ! mounted; }
focused_named() { [ "$(xdotool getwindowfocus getwindowname 2>/dev/null)" = "$1" ]; }
not_focused_named() { ! focused_named "$1"; }
visible_named() { xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }
hidden_named() { ! visible_named "$1"; }

# Absolute geometry "x y w h" of the program's icon inside the tray host.
tray_icon() {
  xwininfo -root -tree 2>/dev/null | awk '
    /"panel": \("panel" "trayer"\)/ { inpanel = 1; next }
    inpanel && /\("orvkest" "orvkest"\)/ {
      split($0, a, ")  "); split(a[2], g, " ");
      split(g[1], wh, /[x+]/); split(g[2], xy, "+");
      print xy[2], xy[3], wh[1], wh[2]; exit }'
}
# Geometry "x y w h" of each popup menu of the program on screen: its own
# top-level windows that are mapped, wide, and not managed by a window
# manager (override-redirect, like every popup), but not a tooltip.
popup_menus() {
  local id geometry
  xwininfo -root -children 2>/dev/null | awk '/"OrvKest": \("orvkest" "orvkest"\)/ {
      split($0, a, ")  "); split(a[2], g, " "); split(g[1], wh, /[x+]/); split(g[2], xy, "+");
      if (wh[1] > 100) print $1, xy[2], xy[3], wh[1], wh[2] }' |
    while read -r id geometry; do
      xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' &&
        xwininfo -id "$id" 2>/dev/null | grep -q 'Override Redirect State: yes' &&
        ! xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q '_NET_WM_WINDOW_TYPE_TOOLTIP' &&
        echo "$geometry"
    done
}
popup_menu() { popup_menus | head -n1; }
tray_shown() { [ -n "$(tray_icon)" ]; }
menu_shown() { [ -n "$(popup_menu)" ]; }
menu_gone() { [ -z "$(popup_menu)" ]; }
program_ended() { ! kill -0 "$app_pid" 2>/dev/null; }

# The pids below $1 (its children, theirs, ...).
descendants() {
  ps -e -o pid=,ppid= | awk -v top="$1" '{ parent[$1] = $2 }
    END { for (p in parent) { q = p; while (q in parent && q != top && q > 1) q = parent[q]; if (q == top && p != top) print p } }'
}
# Checks that no process of the session runs Qt with any uid of root's (real,
# effective, saved or file system), and that the program itself runs as the
# user. The root helper and pkexec are root's, but never load Qt.
check_rights() {
  local pid ids
  for pid in $(descendants "$session_pid") ${other_pid:+$other_pid}; do
    ids=$(awk '/^Uid:/ {print $2, $3, $4, $5; exit}' "/proc/$pid/status" 2>/dev/null) || continue
    if [[ " $ids " == *" 0 "* ]] && grep -q 'libQt6' "/proc/$pid/maps" 2>/dev/null; then
      fail "$(cat "/proc/$pid/comm" 2>/dev/null) (pid $pid) runs Qt as root (uids $ids) $1"
    fi
  done
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
    ids=$(awk '/^Uid:/ {print $2, $3, $4, $5; exit}' "/proc/$app_pid/status" 2>/dev/null)
    [ "$ids" = "$uid $uid $uid $uid" ] || [ -z "$ids" ] || fail "the program runs with uids $ids $1, not $user's"
  fi
  rights_checks=$((rights_checks + 1))
}
rights_checks=0

# Xvfb picks a free display itself; the user gets the key in a file of its own.
start_xvfb "$work" "$user" || fail "Xvfb did not start"

panel_shown() { xwininfo -root -tree 2>/dev/null | grep -q '"panel": ("panel" "trayer")'; }
# trayer now and then gives up on a display that has only just come up: it
# gets a few tries.
for attempt in 1 2 3; do
  trayer --edge top --align right --widthtype pixel --width 120 --height 32 --SetDockType false \
    --SetPartialStrut false --tint 0x808080 >>"$work/trayer.log" 2>&1 &
  trayer_pid=$!
  wait_until 100 panel_shown && break
  kill "$trayer_pid" 2>/dev/null; wait "$trayer_pid" 2>/dev/null; trayer_pid=
done
panel_shown || fail "the tray host did not start"

# What the desktop would give the program besides what with-polkit.sh keeps;
# the C locale, whose texts are the Chinese ones the test looks for.
desktop_env=(env -u LC_ALL -u LC_MESSAGES -u LANGUAGE LANG=C.UTF-8
             DISPLAY="$DISPLAY" XAUTHORITY="$work/user.xauth" XDG_RUNTIME_DIR="$work/runtime"
             QT_QPA_PLATFORM=xcb QT_QPA_FONTDIR=/usr/share/fonts)
# A session bus of the user's, as a desktop session has: a second start
# finds the running copy there.
"$fixture" --user "$user" --policy "$policy" --allow org.orvkest.helper -- \
  dbus-run-session -- "${desktop_env[@]}" "$orvkest" >"$work/orvkest.log" 2>"$work/session.log" &
session_pid=$!
program_started() { app_pid=$(pgrep -u "$user" -x orvkest | head -n1); [ -n "$app_pid" ]; }
wait_until 600 program_started || fail "the program did not start as $user"
check_rights "at the start"

# 1. The tray icon appears, and so does the configuration dialog: no vault yet.
wait_until 150 tray_shown || fail "no tray icon"
wait_until 150 visible_named '凯斯匣配置' || fail "no configuration dialog"
# Click into the dialog's empty corner to give it the keyboard.
dialog=$(xdotool search --onlyvisible --name '凯斯匣配置' | head -n1)
eval "$(xdotool getwindowgeometry --shell "$dialog")"
xdotool mousemove $((X + 4)) $((Y + 4)) click 1
wait_until 50 focused_named '凯斯匣配置 — OrvKest' || fail "the dialog has not the keyboard"
snap "started"
echo "ok: tray icon at $(tray_icon) and configuration dialog shown"
# Desktop services that tell callers apart by their /proc folder (the desktop
# portal) can read the program's until it first holds a password; no core
# file at any time.
"${as_user[@]}" readlink "/proc/$app_pid/root" >/dev/null 2>&1 ||
  fail "the user's own services cannot see the program's /proc folder before any password"
[ "$(awk '/^Max core file size/ {print $5}' "/proc/$app_pid/limits")" = 0 ] || fail "the program may write a core file"

# A second start by the same user ends quietly.
session_bus=$(tr '\0' '\n' <"/proc/$app_pid/environ" | sed -n 's/^DBUS_SESSION_BUS_ADDRESS=//p')
[ -n "$session_bus" ] || fail "the program has no session bus"
second_start() {
  "${as_user[@]}" env -i HOME="$work/home" PATH=/usr/bin:/bin DBUS_SESSION_BUS_ADDRESS="$session_bus" \
    "${desktop_env[@]}" "$orvkest" >"$work/second.log" 2>&1
}
second_start
[ $? = 0 ] || fail "a second copy of the user's did not end quietly"
[ -s "$work/second.log" ] && fail "a second copy of the user's said something: $(cat "$work/second.log")"
[ "$(pgrep -u "$user" -x orvkest | wc -l)" = 1 ] || fail "a second copy of the user's is still running"
# Another user on the machine starts a copy of its own (offscreen: it only
# has to start, and hold its own lock).
if id nobody >/dev/null 2>&1 && setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups -- test -x "$orvkest"; then
  mkdir -m 0700 "$work/nobody" && chown nobody: "$work/nobody"
  setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups -- env -i HOME="$work/nobody" PATH=/usr/bin:/bin \
    XDG_RUNTIME_DIR="$work/nobody" QT_QPA_PLATFORM=offscreen "$orvkest" >"$work/nobody.log" 2>&1 &
  other_pid=$!
  # Its lock: an flock of its own on a file in its runtime folder.
  lock_ino=
  held_by_other() {
    lock_ino=$(stat -c %i "$work/nobody/ORVKEST_SELF.lock" 2>/dev/null) || return 1
    awk -v p="$other_pid" -v i="$lock_ino" '$2 == "FLOCK" && $5 == p && $6 ~ (":" i "$") { found = 1 } END { exit !found }' /proc/locks
  }
  wait_until 150 held_by_other || fail "another user's copy did not start one of its own"
  check_rights "with another user's copy running"
  stop_pid "$other_pid"; other_pid=
  echo "ok: a second start by the user ends quietly; another user starts a copy of its own"
else
  echo "ok: a second start by the user ends quietly (another user's copy not tried: nobody cannot run $orvkest)"
fi

# 2. Create a 1 GB vault in the temporary folder: capacity, folder, open.
xdotool key ctrl+a type 1
xdotool key Tab ctrl+a
xdotool type "$work/vault"
xdotool key Tab Tab space
wait_until 100 focused_named '提示 — OrvKest' || fail "no first-open question"
snap "first-open-question"
xdotool key Return
wait_until 1200 mounted || fail "the new vault was not mounted"
check_rights "after creating the vault"
[ "$(stat -c %U "$work/vault/MyKest.KST" 2>/dev/null)" = "$user" ] || fail "the image is not the user's"
wait_until 100 focused_named 'OrvKest' || fail "no message after creating"
snap "created-and-open"
xdotool key Return
wait_until 50 not_focused_named 'OrvKest' || fail "the message did not close"
# Without a window manager nobody hands the keyboard back: click, as a person would.
xdotool mousemove $((X + 4)) $((Y + 4)) click 1
wait_until 50 focused_named '凯斯匣配置 — OrvKest' || fail "the dialog did not get the keyboard back"
echo "ok: vault created and open at $drive"

# Esc hides the dialog into the tray.
xdotool key Escape
wait_until 50 hidden_named '凯斯匣配置' || fail "Esc did not hide the dialog"
"${as_user[@]}" sh -c 'echo "kept across close and open" >"$1/e2e.txt"' sh "$drive" || fail "the user cannot write to the drive"
sync
check_rights "with the dialog hidden"

# A second start (the menu entry) brings the dialog back; with a vault open
# it asks the password first, as the tray menu's item does.
second_start || fail "a second start with the dialog hidden failed"
wait_until 100 focused_named '凯斯匣密码 — OrvKest' || fail "a second start with a vault open did not ask the password"
snap "second-start-password"
xdotool type 580417
xdotool key Return
wait_until 100 visible_named '凯斯匣配置' || fail "a second start did not show the configuration dialog"
snap "second-start-dialog"
[ "$(pgrep -u "$user" -x orvkest | wc -l)" = 1 ] || fail "a second start left a copy running"
dialog=$(xdotool search --onlyvisible --name '凯斯匣配置' | head -n1)
eval "$(xdotool getwindowgeometry --shell "$dialog")"
xdotool mousemove $((X + 4)) $((Y + 4)) click 1
wait_until 50 focused_named '凯斯匣配置 — OrvKest' || fail "the dialog shown by a second start has not the keyboard"
xdotool key Escape
wait_until 50 hidden_named '凯斯匣配置' || fail "Esc did not hide the dialog after a second start"
"${as_user[@]}" readlink "/proc/$app_pid/root" >/dev/null 2>&1 &&
  fail "the program stayed dumpable after it held a password"
echo "ok: a second start asked the password of the open vault, then showed the dialog"

# 3. Ctrl+Shift+C closes.
xdotool key ctrl+shift+c
wait_until 300 unmounted || fail "Ctrl+Shift+C did not close the vault"
snap "closed"
check_rights "after closing"
echo "ok: Ctrl+Shift+C closed the vault"

# 4. Ctrl+Shift+O asks for the password, typing it and Enter opens.
xdotool key ctrl+shift+o
wait_until 100 focused_named '凯斯匣密码 — OrvKest' || fail "no password prompt with the keyboard"
snap "password-prompt"
xdotool type 580417
xdotool key Return
wait_until 600 mounted || fail "the password did not open the vault"
snap "reopened"
[ "$("${as_user[@]}" cat "$drive/e2e.txt" 2>/dev/null)" = "kept across close and open" ] || fail "the file written before closing is gone"
check_rights "after reopening"
echo "ok: Ctrl+Shift+O and the password reopened it; the file is there"

# 5. A right press on the icon opens the menu once; a left press too, and its
# exit ends the program with status 0 and closes the vault.
read -r ix iy iw ih <<<"$(tray_icon)"
xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2)) click 3
wait_until 50 menu_shown || fail "a right click on the tray icon opened no menu"
[ "$(popup_menus | wc -l)" = 1 ] || fail "a right click opened $(popup_menus | wc -l) menus"
xdotool key Escape
wait_until 50 menu_gone || fail "Esc did not close the tray menu"
xdotool click 1
wait_until 50 menu_shown || fail "a left click on the tray icon opened no menu"
snap "tray-menu"
check_rights "with the tray menu open"
read -r mx my mw mh <<<"$(popup_menu)"
# 退出 is the last of the four commands, with the settings' check items below
# it. Its place is found on the screen: each Down moves the menu's highlight
# to the next item (past the separators), and the rows that differ from the
# menu without a highlight are the highlighted item's.
"$shot" "$work/menu-0.png" "$mx" "$my" "$mw" "$mh" || fail "no picture of the menu"
band= now=
highlight_moved() {
  "$shot" "$work/menu-$item.png" "$mx" "$my" "$mw" "$mh" 2>/dev/null || return 1
  now=$("$shot" --rows-differ "$work/menu-0.png" "$work/menu-$item.png") || return 1
  [ "$now" != "$band" ]
}
for item in 1 2 3 4; do
  xdotool key Down
  wait_until 50 highlight_moved || fail "Down did not move the menu's highlight to item $item"
  [ -z "$band" ] || [ "${now% *}" -gt "${band#* }" ] || fail "item $item ($now) is not below the one before ($band)"
  band=$now
done
snap "tray-menu-exit"
read -r top bottom <<<"$band"
xdotool mousemove $((mx + mw / 4)) $((my + (top + bottom) / 2)) click 1
wait_until 300 program_ended || fail "the program did not end after 退出"
app_pid=
# with-polkit.sh ends with the program's status once it has cleaned up.
wait_until 400 bash -c "! kill -0 $session_pid 2>/dev/null" || fail "the session did not end after the program"
wait "$session_pid"
status=$?
session_pid=
snap "exited"
[ "$status" = 0 ] || fail "exit status $status"
unmounted || fail "the vault is still mounted after exit"
[ -z "$(losetup -j "$work/vault/MyKest.KST" 2>/dev/null)" ] || fail "the vault is still attached after exit"
tray_shown && fail "the tray icon stayed"
echo "ok: 退出 ended the program with status 0; nothing mounted or attached"

# 6. The session ends while a vault is open: SIGTERM (what a session
# manager sends at logout) closes the vault, then the program ends.
"$fixture" --user "$user" --policy "$policy" --allow org.orvkest.helper -- \
  "${desktop_env[@]}" "$orvkest" >"$work/orvkest2.log" 2>"$work/session2.log" &
session_pid=$!
wait_until 600 program_started || fail "the program did not start again as $user"
wait_until 150 tray_shown || fail "no tray icon after the second start"
xdotool key ctrl+shift+o
wait_until 100 focused_named '凯斯匣密码 — OrvKest' || fail "no password prompt after the second start"
xdotool type 580417
xdotool key Return
wait_until 600 mounted || fail "the password did not open the vault after the second start"
snap "open-before-logout"
kill -TERM "$app_pid"
wait_until 300 program_ended || fail "the program did not end on SIGTERM"
app_pid=
wait_until 400 bash -c "! kill -0 $session_pid 2>/dev/null" || fail "the session did not end after the program"
wait "$session_pid"
status=$?
session_pid=
snap "after-logout"
[ "$status" = 0 ] || fail "exit status $status after SIGTERM"
unmounted || fail "the vault is still mounted after SIGTERM"
[ -z "$(losetup -j "$work/vault/MyKest.KST" 2>/dev/null)" ] || fail "the vault is still attached after SIGTERM"
echo "ok: SIGTERM closed the open vault, then the program ended with status 0"

echo "ok: no process of the program ran Qt as root ($rights_checks checks)"
echo "screenshots: $artifacts"
