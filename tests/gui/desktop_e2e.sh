#!/usr/bin/env bash
# The desktop program on a real X display, driven only as a person would:
# Xvfb with a tray host (trayer), keys and clicks from xdotool. A screenshot
# of every step goes to the artifacts folder.
#
# desktop_e2e.sh ORVKEST ORVKEST_CLI SHOT_TOOL ARTIFACTS_DIR
# Exit status 77 means skipped, with the reason on standard output.
set -u

orvkest=$1 cli=$2 shot=$3 artifacts=$4

skip() { echo "SKIP: $*"; exit 77; }
fail() {
  echo "FAIL: $*"
  snap "failure"
  for log in "$work"/*.log; do [ -s "$log" ] && { echo "--- $(basename "$log")"; cat "$log"; }; done
  exit 1
}

[ "$(id -u)" = 0 ] || skip "needs root for loop devices and mounts"
for tool in Xvfb trayer xdotool xwininfo; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (Debian packages xvfb, trayer, xdotool, x11-utils)"
done
[ -e /dev/loop-control ] || skip "no /dev/loop-control: the loop driver is missing"
[ -e /dev/fuse ] || skip "no /dev/fuse: FUSE is missing"
command -v mkntfs >/dev/null || [ -x /usr/sbin/mkntfs ] || skip "mkntfs is not installed (Debian package ntfs-3g)"

work=$(mktemp -d /var/tmp/orvkest-desktop.XXXXXX)
chmod 755 "$work" # the desktop user's copy looks at the lock folder too
mkdir -p "$work/state/Orv.Kest" "$work/lock" "$work/home" "$work/vault" "$work/B" "$artifacts"
rm -f "$artifacts"/*.png
export ORVKEST_STATE_DIR=$work/state ORVKEST_LOCK_DIR=$work/lock ORVKEST_DRIVE=$work/B HOME=$work/home
unset SUDO_UID PKEXEC_UID
drive=$work/B
step=0
xvfb_pid= trayer_pid= app_pid=

snap() {
  step=$((step + 1))
  [ -n "${DISPLAY:-}" ] && "$shot" "$artifacts/$(printf '%02d' "$step")-$1.png" 2>/dev/null
}

cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  # Whatever the program left: the command-line front end closes it, and
  # anything still there is released by force.
  "$cli" close >/dev/null 2>&1
  if mountpoint -q "$drive"; then umount "$drive" 2>/dev/null || umount -l "$drive"; fi
  losetup -j "$work/vault/MyKest.KST" -O NAME -n 2>/dev/null | while read -r dev; do losetup -d "$dev"; done
  [ -n "$trayer_pid" ] && kill "$trayer_pid" 2>/dev/null
  [ -n "$trayer_pid" ] && wait "$trayer_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Polls `cmd` until it succeeds: up to $1 tenths of a second.
wait_until() {
  local tenths=$1; shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

mounted() { grep -q " $drive " /proc/mounts; }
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
# top-level windows, wide and low, that are mapped.
popup_menus() {
  local id geometry
  xwininfo -root -children 2>/dev/null | awk '/"OrvKest": \("orvkest" "orvkest"\)/ {
      split($0, a, ")  "); split(a[2], g, " "); split(g[1], wh, /[x+]/); split(g[2], xy, "+");
      if (wh[1] > 100 && wh[2] < 200) print $1, xy[2], xy[3], wh[1], wh[2] }' |
    while read -r id geometry; do
      xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && echo "$geometry"
    done
}
popup_menu() { popup_menus | head -n1; }
tray_shown() { [ -n "$(tray_icon)" ]; }
menu_shown() { [ -n "$(popup_menu)" ]; }
menu_gone() { [ -z "$(popup_menu)" ]; }
program_ended() { ! kill -0 "$app_pid" 2>/dev/null; }

# Xvfb picks a free display itself and writes its number once it is ready.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_until 100 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(head -n1 "$work/display")
wait_until 100 xwininfo -root >/dev/null 2>&1 || fail "cannot reach the display $DISPLAY"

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

"$orvkest" >"$work/orvkest.log" 2>&1 &
app_pid=$!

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

# A second start does nothing, whoever starts it.
"$orvkest"; [ $? = 0 ] || fail "a second copy did not end quietly"
as_user=
if command -v runuser >/dev/null && id nobody >/dev/null 2>&1 && runuser -u nobody -- test -x "$orvkest"; then
  as_user="runuser -u nobody -- env DISPLAY=$DISPLAY ORVKEST_LOCK_DIR=$ORVKEST_LOCK_DIR"
  $as_user "$orvkest"; [ $? = 0 ] || fail "a desktop user's second copy did not end quietly"
  visible_named '^OrvKest$' && [ "$(xdotool search --onlyvisible --name '^OrvKest$' | wc -l)" -gt 1 ] &&
    fail "a desktop user's second copy showed something"
else
  echo "note: the desktop user's starts are not tried: nobody cannot run $orvkest"
fi

# 2. Create a 1 GB vault in the temporary folder: capacity, folder, open.
xdotool key ctrl+a type 1
xdotool key Tab ctrl+a
xdotool type "$work/vault"
xdotool key Tab Tab space
wait_until 100 focused_named '提示 — OrvKest' || fail "no first-open question"
snap "first-open-question"
xdotool key Return
wait_until 1200 mounted || fail "the new vault was not mounted: $(cat "$work/orvkest.log")"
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
echo "kept across close and open" >"$drive/e2e.txt" || fail "cannot write to the drive"
sync

# 3. Ctrl+Shift+C closes.
xdotool key ctrl+shift+c
wait_until 300 unmounted || fail "Ctrl+Shift+C did not close the vault"
snap "closed"
echo "ok: Ctrl+Shift+C closed the vault"

# 4. Ctrl+Shift+O asks for the password, typing it and Enter opens.
xdotool key ctrl+shift+o
wait_until 100 focused_named 'OrvKest' || fail "no password prompt with the keyboard"
snap "password-prompt"
xdotool type 580417
xdotool key Return
wait_until 600 mounted || fail "the password did not open the vault"
snap "reopened"
[ "$(cat "$drive/e2e.txt" 2>/dev/null)" = "kept across close and open" ] || fail "the file written before closing is gone"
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
read -r mx my mw mh <<<"$(popup_menu)"
# The last of the four items, "退出".
xdotool mousemove $((mx + mw / 4)) $((my + mh - mh / 8)) click 1
wait_until 300 program_ended || fail "the program did not end after 退出"
wait "$app_pid"
status=$?
app_pid=
snap "exited"
[ "$status" = 0 ] || fail "exit status $status"
unmounted || fail "the vault is still mounted after exit"
[ -z "$(losetup -j "$work/vault/MyKest.KST" 2>/dev/null)" ] || fail "the vault is still attached after exit"
tray_shown && fail "the tray icon stayed"
echo "ok: 退出 ended the program with status 0; nothing mounted or attached"

# 6. A desktop user without administrator rights who cannot get them (no
# polkit here) is told so, and the program ends.
if [ -n "$as_user" ]; then
  $as_user "$orvkest" >"$work/user.log" 2>&1 &
  user_pid=$!
  wait_until 150 visible_named '^OrvKest$' || fail "no message for the user without rights"
  snap "no-rights"
  box=$(xdotool search --onlyvisible --name '^OrvKest$' | head -n1)
  eval "$(xdotool getwindowgeometry --shell "$box")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1 key Return
  wait_until 100 bash -c "! kill -0 $user_pid 2>/dev/null" || fail "the user's copy did not end after the message"
  wait "$user_pid"
  [ $? = 1 ] || fail "the user's copy ended with an unexpected status"
  echo "ok: without rights the user is told and the program ends"
fi
echo "screenshots: $artifacts"
