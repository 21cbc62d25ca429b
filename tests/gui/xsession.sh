# SPDX-License-Identifier: GPL-3.0-or-later
# Shell functions of the desktop tests, sourced by them (bash):
#   wait_until TENTHS CMD...      polls CMD until it succeeds, at most TENTHS/10 s
#   start_xvfb WORK USER          Xvfb (as root) whose display USER reaches
#                                 through a key file of its own; sets DISPLAY,
#                                 XAUTHORITY and xvfb_pid
#   stop_pid PID                  TERM, then KILL after 5 s; reaps our children
#   uid_of_pid PID                the real uid of a running process, empty when gone
#   dbus_python                   prints a python3 that has D-Bus and GLib, or fails

wait_until() {
  local tenths=$1 i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ] && break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

uid_of_pid() {
  awk '/^Uid:/ {print $2; exit}' "/proc/$1/status" 2>/dev/null
}

# The X server checks a key (MIT-MAGIC-COOKIE-1): the server reads it from
# WORK/xvfb.auth, the user from WORK/user.xauth, a file of its own.
start_xvfb() {
  local work=$1 user=$2 cookie
  cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  [ ${#cookie} = 32 ] || return 1
  (umask 077 && xauth -q -f "$work/xvfb.auth" add :0 . "$cookie" 2>/dev/null) || return 1
  Xvfb -displayfd 3 -auth "$work/xvfb.auth" -screen 0 1024x768x24 -nolisten tcp \
    3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  wait_until 100 test -s "$work/display" || return 1
  export DISPLAY=:$(head -n1 "$work/display")
  (umask 077 && xauth -q -f "$work/user.xauth" add "$DISPLAY" . "$cookie" 2>/dev/null) || return 1
  cp "$work/user.xauth" "$work/root.xauth" && chmod 600 "$work/root.xauth"
  chown "$user:" "$work/user.xauth" || return 1
  # Root's tools (xdotool, xwininfo, trayer) use a copy of their own.
  export XAUTHORITY=$work/root.xauth
  wait_until 100 xwininfo -root >/dev/null 2>&1
}

# Ends every process of the test's user, removes the user (when the test
# made it) and the test's folder: release_user USER MADE(true|false) WORK
release_user() {
  local user=$1 made=$2 work=$3 pid
  if $made; then
    for pid in $(pgrep -u "$user"); do stop_pid "$pid"; done
    userdel "$user" || echo "could not remove the user $user"
  fi
  [ -n "$work" ] && rm -rf -- "$work"
}

# INT, TERM and HUP end the test through its EXIT trap, which cleans up.
exit_on_signals() {
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

dbus_python() {
  local p
  for p in /usr/bin/python3 python3; do
    if "$p" -c 'import dbus, dbus.mainloop.glib; from gi.repository import GLib' 2>/dev/null; then
      command -v "$p"
      return 0
    fi
  done
  return 1
}
