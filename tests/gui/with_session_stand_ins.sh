#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a command with a system bus and a session bus of its own, each from a
# private dbus-daemon, and the session stand-ins (session_stand_in.py) on
# them: DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS name the two.
# Everything it started ends with it.
#
#   with_session_stand_ins.sh STAND_IN_SCRIPT COMMAND...
# Exit status 77 means skipped, with the reason on standard output.
set -u

here=$(dirname "$(readlink -f "$0")")
. "$here/xsession.sh"
[ $# -ge 2 ] || { echo "usage: $0 STAND_IN_SCRIPT COMMAND..." >&2; exit 2; }
stand_in=$(readlink -f "$1")
shift

skip() { echo "SKIP: $*"; exit 77; }
command -v dbus-daemon >/dev/null || skip "dbus-daemon is not installed (Debian package dbus-daemon)"
python=$(dbus_python) || skip "no python3 with dbus and gi (Debian packages python3-dbus, python3-gi)"

work=$(mktemp -d /tmp/orvkest-buses.XXXXXX)
system_pid= session_pid= stand_in_pid=
cleanup() {
  local status=$?
  trap '' INT TERM HUP
  stop_pid "$stand_in_pid"
  stop_pid "$session_pid"
  stop_pid "$system_pid"
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

start_bus() { # start_bus NAME: a bus with the session bus's open rules
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/$1" \
    --print-address=3 3>"$work/$1.address" >"$work/$1.log" 2>&1 &
}
start_bus system
system_pid=$!
start_bus session
session_pid=$!
wait_until 100 test -s "$work/system.address" || { echo "FAIL: no system bus"; cat "$work/system.log"; exit 1; }
wait_until 100 test -s "$work/session.address" || { echo "FAIL: no session bus"; cat "$work/session.log"; exit 1; }
export DBUS_SYSTEM_BUS_ADDRESS=$(head -n1 "$work/system.address")
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/session.address")

"$python" "$stand_in" >"$work/stand-in.out" 2>"$work/stand-in.log" &
stand_in_pid=$!
if ! wait_until 100 grep -qx ready "$work/stand-in.out"; then
  echo "FAIL: the stand-ins did not start"
  cat "$work/stand-in.log"
  exit 1
fi

"$@"
status=$?
[ -s "$work/stand-in.log" ] && { echo "--- stand-in log"; cat "$work/stand-in.log"; }
exit "$status"
