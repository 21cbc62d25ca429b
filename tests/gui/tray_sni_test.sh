#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The tray icon on a desktop whose tray is a StatusNotifierItem host (KDE,
# GNOME with the AppIndicator extension, most panels today): with a
# org.kde.StatusNotifierWatcher on the session bus, the program's icon is a
# D-Bus item that registers with the watcher. A user made for the test runs
# the program on a session bus of its own with a stand-in watcher
# (sni_watcher.py) and Xvfb; the test checks that the item registered, that
# it is the program's, run by the user, and that it shows the program's tip,
# icon and menu: the four commands and the settings' check items, whose marks
# the program reads from the settings file again whenever the host is about
# to show the menu.
#
#   tray_sni_test.sh ORVKEST WATCHER_SCRIPT
# Exit status 77 means skipped, with the reason on standard output.
set -u
# The item's texts as written (Chinese), whatever the caller's language.
export LANG=C.UTF-8
unset LC_ALL LC_MESSAGES LANGUAGE

here=$(dirname "$(readlink -f "$0")")
. "$here/xsession.sh"
[ $# -eq 2 ] || { echo "usage: $0 ORVKEST WATCHER_SCRIPT" >&2; exit 2; }
orvkest=$(readlink -f "$1") watcher=$(readlink -f "$2")

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root to make a test user"
for tool in Xvfb xauth xwininfo dbus-daemon gdbus useradd userdel setpriv; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (Debian packages xvfb, xauth, x11-utils, dbus-daemon, libglib2.0-bin, passwd, util-linux)"
done
python=$(dbus_python) || skip "no python3 with dbus and gi (Debian packages python3-dbus, python3-gi)"

user=orvkest-sni$$
work=
made_user=false
xvfb_pid= bus_pid= watcher_pid= app_pid=
fail() {
  echo "FAIL: $*"
  for log in "$work"/*.log; do [ -s "$log" ] && { echo "--- $(basename "$log")"; cat "$log"; }; done
  exit 1
}
cleanup() {
  local status=$?
  trap '' INT TERM HUP
  stop_pid "$app_pid"
  stop_pid "$watcher_pid"
  stop_pid "$bus_pid"
  stop_pid "$xvfb_pid"
  release_user "$user" "$made_user" "$work"
  exit "$status"
}
trap cleanup EXIT
exit_on_signals

useradd -M -r -s /bin/sh -d /nonexistent "$user" || fail "useradd $user failed"
made_user=true
# A plain command, not a function: started in the background, its pid ($!)
# is the program's own (setpriv and env replace themselves).
as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups --)
"${as_user[@]}" test -x "$orvkest" || skip "the user cannot reach $orvkest (a folder on the way is closed to others)"
"${as_user[@]}" test -r "$watcher" || skip "the user cannot read $watcher"

work=$(mktemp -d /tmp/orvkest-sni.XXXXXX)
chmod 0755 "$work"
for d in home runtime state state/Orv.Kest lock B; do
  mkdir -m 0700 "$work/$d" && chown "$user:" "$work/$d" || fail "cannot make $work/$d"
done
touch "$work/items" && chown "$user:" "$work/items"

start_xvfb "$work" "$user" || fail "Xvfb did not start"

# The user's session bus.
: >"$work/bus.address" && chown "$user:" "$work/bus.address"
"${as_user[@]}" dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/bus.address" \
  >"$work/bus.log" 2>&1 &
bus_pid=$!
wait_until 100 test -s "$work/bus.address" || fail "the session bus did not start"
bus=$(head -n1 "$work/bus.address")
user_env=(env -i HOME="$work/home" USER="$user" LOGNAME="$user" PATH=/usr/local/bin:/usr/bin:/bin
          LANG=C.UTF-8 DISPLAY="$DISPLAY" XAUTHORITY="$work/user.xauth"
          XDG_RUNTIME_DIR="$work/runtime" DBUS_SESSION_BUS_ADDRESS="$bus"
          ORVKEST_STATE_DIR="$work/state" ORVKEST_LOCK_DIR="$work/lock" ORVKEST_DRIVE="$work/B"
          QT_QPA_PLATFORM=xcb QT_QPA_FONTDIR=/usr/share/fonts)
# Root asks the user's bus through the user's rights, as the user would.
ask() { "${as_user[@]}" "${user_env[@]}" gdbus call --session --timeout 5 "$@"; }

"${as_user[@]}" "${user_env[@]}" "$python" "$watcher" "$work/items" >"$work/watcher.out" 2>"$work/watcher.log" &
watcher_pid=$!
wait_until 100 grep -qx ready "$work/watcher.out" || fail "the stand-in watcher did not start"
host=$(ask --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered)
[ "$host" = "(<true>,)" ] || fail "the watcher does not answer as a host: $host"
echo "ok: session bus and stand-in watcher up"

"${as_user[@]}" "${user_env[@]}" "$orvkest" >"$work/orvkest.log" 2>&1 &
app_pid=$!

registered() { [ -s "$work/items" ]; }
wait_until 150 registered || fail "the program registered no item with the watcher"
read -r service sender <"$work/items"
echo "ok: registered item $service (connection $sender)"

# The item is the program's, on a connection of the user's.
[ "$(uid_of_pid "$app_pid")" = "$(id -u "$user")" ] || fail "the program does not run as $user"
owner_pid=$(ask --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID "$sender" | sed -n 's/.*uint32 \([0-9]*\).*/\1/p')
[ "$owner_pid" = "$app_pid" ] || fail "the item's connection belongs to pid $owner_pid, not to the program ($app_pid)"
owner_uid=$(ask --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixUser "$sender" | sed -n 's/.*uint32 \([0-9]*\).*/\1/p')
[ "$owner_uid" = "$(id -u "$user")" ] || fail "the item's connection is uid $owner_uid's"
echo "ok: the item belongs to the program (pid $app_pid), run by $user"

# What the host would show. Item paths: the path given, else /StatusNotifierItem.
dest=$service path=/StatusNotifierItem
case $service in /*) dest=$sender path=$service ;; esac
prop() {
  ask --dest "$dest" --object-path "$path" --method org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierItem "$1"
}
status=$(prop Status) || fail "the item does not answer at $dest $path"
[ "$status" = "(<'Active'>,)" ] || fail "the item's status is $status"
tip=$(prop ToolTip)
[[ $tip == *"'私密凯斯匣'"* ]] || fail "the item's tip is $tip"
icon=$(prop IconPixmap)
name=$(prop IconName)
[[ $icon == *"byte 0x"* ]] || [ "$name" != "(<''>,)" ] || fail "the item has neither an icon picture nor an icon name"
title=$(prop Title)
[ -n "$title" ] && [ "$title" != "(<''>,)" ] || fail "the item has no title"
echo "ok: Status Active, tip 私密凯斯匣, an icon, title $title"

menu=$(prop Menu | sed -n "s/.*objectpath '\([^']*\)'.*/\1/p")
[ -n "$menu" ] || fail "the item has no menu"
layout=$(ask --dest "$dest" --object-path "$menu" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []') ||
  fail "the menu $menu does not answer"
for label in 凯斯匣配置 打开凯斯匣 关闭凯斯匣 退出; do
  grep -q "'$label" <<<"$layout" || fail "the menu lacks $label: $layout"
done
echo "ok: the menu has 凯斯匣配置, 打开凯斯匣, 关闭凯斯匣, 退出"

# The check items: what the host draws for a label, "type state" (toggle-type
# and toggle-state), from the layout in $layout.
check_of() {
  local props
  props=$(grep -o "{[^{}]*'label': <'$1'>[^{}]*}" <<<"$layout" | head -n1)
  [ -n "$props" ] || { echo "missing"; return; }
  echo "$(sed -n "s/.*'toggle-type': <'\([^']*\)'>.*/\1/p" <<<"$props") $(sed -n "s/.*'toggle-state': <\([-0-9]*\)>.*/\1/p" <<<"$props")"
}
expect_checks() {
  local label want got
  while [ $# -gt 0 ]; do
    label=$1 want=$2; shift 2
    got=$(check_of "$label")
    [ "$got" = "$want" ] || { echo "$label: $got, not $want"; return 1; }
  done
}
# No settings file yet: the defaults.
defaults=(锁屏时关闭凯斯匣 "checkmark 1" 休眠或待机前关闭凯斯匣 "checkmark 1" 注销或关机时关闭凯斯匣 "checkmark 1"
          "空闲 15 分钟后关闭凯斯匣" "checkmark 0" 登录时启动 "checkmark 0")
why=$(expect_checks "${defaults[@]}") || fail "$why in the menu $layout"
echo "ok: the check items show the defaults"

# The user changes the file (as orvkest-cli config would); the host asks the
# menu to get ready, and the marks follow the file.
"${as_user[@]}" sh -c 'mkdir -p "$1/.config/orvkest" &&
  printf "lock=false\nidle=true\nidle_minutes=42\n" >"$1/.config/orvkest/autoclose.conf"' sh "$work/home" ||
  fail "the user could not write the settings file"
ask --dest "$dest" --object-path "$menu" --method com.canonical.dbusmenu.AboutToShow 0 >/dev/null ||
  fail "the menu does not answer AboutToShow"
changed=(锁屏时关闭凯斯匣 "checkmark 0" 休眠或待机前关闭凯斯匣 "checkmark 1" "空闲 42 分钟后关闭凯斯匣" "checkmark 1")
marks_follow() {
  layout=$(ask --dest "$dest" --object-path "$menu" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []') &&
    expect_checks "${changed[@]}" >/dev/null
}
wait_until 50 marks_follow || fail "$(expect_checks "${changed[@]}") after the file changed: $layout"
echo "ok: the marks follow the settings file when the menu is about to show"

kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
echo "all steps passed"
