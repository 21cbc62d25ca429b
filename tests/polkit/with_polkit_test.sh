#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Tests with-polkit.sh and the root helper's polkit action through the real
# pkexec and polkitd, as a user made for the test:
#
#   with_polkit_test.sh HELPER_POLICY BUILD_DIR
#
# HELPER_POLICY is the build tree's org.orvkest.helper.policy; its helper
# must lie under BUILD_DIR. Exits 77 (skipped) when the machine cannot run it.
set -uo pipefail

here=$(dirname "$(readlink -f "$0")")
fixture=$here/with-polkit.sh
[ $# -eq 2 ] || { echo "usage: $0 HELPER_POLICY BUILD_DIR" >&2; exit 2; }
helper_policy=$1 build_dir=$(readlink -f "$2")

skip() { echo "SKIPPED: $*"; exit 77; }
if ! reasons=$("$fixture" --check 2>&1); then
    skip "$reasons"
fi
for p in useradd userdel timeout pgrep; do
    command -v "$p" >/dev/null 2>&1 || skip "no $p"
done
[ -f "$helper_policy" ] || { echo "no $helper_policy" >&2; exit 1; }

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

user=orvkest-pk$$
tmp=$(mktemp -d /tmp/with-polkit-test.XXXXXX)
made_user=false bg_pid=""
cleanup() {
    local status=$?
    trap '' INT TERM HUP
    if [ -n "$bg_pid" ]; then
        kill -TERM "$bg_pid" 2>/dev/null
        timeout 30 tail --pid="$bg_pid" -f /dev/null
    fi
    if $made_user; then
        pkill -KILL -u "$user" 2>/dev/null
        userdel "$user" || echo "could not remove the user $user" >&2
    fi
    rm -rf -- "$tmp"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

useradd -M -r -s /bin/sh -d /nonexistent "$user" || { echo "useradd $user failed" >&2; exit 1; }
made_user=true
uid=$(id -u "$user")

bus_answers() {
    timeout 5 dbus-send --system --print-reply --reply-timeout=2000 \
        --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null 2>&1
}
# Without a system bus before the test, each run must start its own bus and
# polkitd and leave neither behind.
bus_before=false
bus_answers && bus_before=true
echo "system bus running before the test: $bus_before"

# Whether process $1 is running (a zombie has ended).
running() {
    [ -e "/proc/$1" ] || return 1
    [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]
}

# Checks that the run whose standard error is in $1 (named $2) released all it
# said it made.
check_released() {
    local err=$1 name=$2 pid what file
    local started
    started=$(sed -n 's/^with-polkit: started \([a-z-]*\) (pid \([0-9]*\))$/\1 \2/p' "$err")
    if ! $bus_before; then
        grep -q '^dbus-daemon ' <<<"$started" || fail "$name: did not say that it started a bus"
        grep -q '^polkitd ' <<<"$started" || fail "$name: did not say that it started polkitd"
        [ -e /run/dbus/system_bus_socket ] && fail "$name: left /run/dbus/system_bus_socket"
        [ -e /run/dbus/pid ] && fail "$name: left /run/dbus/pid"
        bus_answers && fail "$name: a system bus still answers"
    fi
    while read -r what pid; do
        [ -n "$pid" ] || continue
        # dbus-daemon --fork leaves its daemon to init, which may reap it a
        # moment later; running() counts the zombie as ended.
        running "$pid" && fail "$name: $what (pid $pid) is still running"
    done <<<"$started"
    while read -r file; do
        [ -n "$file" ] || continue
        [ -e "$file" ] && fail "$name: left $file"
    done < <(sed -n 's/^with-polkit: installed //p' "$err")
    compgen -G "/etc/polkit-1/rules.d/*orvkest-test*" >/dev/null && fail "$name: left a rules file"
    pgrep -u "$user" >/dev/null && fail "$name: left a process of $user"
    return 0
}

# run NAME [FIXTURE ARGUMENTS...] -- COMMAND...: runs the fixture for the
# user, bounded; sets $status, output in $tmp/NAME.out and .err.
run() {
    local name=$1
    shift
    status=0
    timeout -k 10 90 "$fixture" --user "$user" "$@" \
        </dev/null >"$tmp/$name.out" 2>"$tmp/$name.err" || status=$?
    echo "--- $name: exit $status; stdout: $(tr '\n' ' ' <"$tmp/$name.out")"
    sed 's/^/    /' "$tmp/$name.err"
    [ "$status" -eq 124 ] && fail "$name: the fixture did not end in 90s"
    check_released "$tmp/$name.err" "$name"
}
expect_root() {
    if [ "$status" -eq 0 ] && [ "$(cat "$tmp/$1.out")" = 0 ]; then
        pass "$1: pkexec ran id as root"
    else
        fail "$1: expected exit 0 and uid 0 from pkexec id -u"
    fi
}
expect_refused() {
    if [ "$status" -ne 126 ] && [ "$status" -ne 127 ]; then
        fail "$1: expected pkexec to refuse with 126 or 127"
    elif [ -s "$tmp/$1.out" ]; then
        fail "$1: the refused program printed something"
    else
        pass "$1: pkexec refused (exit $status)"
    fi
}

# A policy of our own for /usr/bin/id: pkexec takes the action of the program
# it starts from the policies' exec.path, as it will for the helper.
test_action=org.orvkest.test.id$$
cat >"$tmp/$test_action.policy" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <action id="$test_action">
    <description>Test of the polkit fixture</description>
    <message>Test of the polkit fixture</message>
    <defaults>
      <allow_any>auth_admin</allow_any>
      <allow_inactive>auth_admin</allow_inactive>
      <allow_active>auth_admin</allow_active>
    </defaults>
    <annotate key="org.freedesktop.policykit.exec.path">/usr/bin/id</annotate>
  </action>
</policyconfig>
EOF

pkexec_id=(timeout 30 pkexec /usr/bin/id -u)

run allowed --allow org.freedesktop.policykit.exec -- "${pkexec_id[@]}"
expect_root allowed

# No rule: no agent, no terminal, no session; pkexec must give up at once.
run no_rule -- "${pkexec_id[@]}"
expect_refused no_rule

run own_action_allowed --policy "$tmp/$test_action.policy" --allow "$test_action" -- "${pkexec_id[@]}"
expect_root own_action_allowed

# With the policy installed, allowing only the default exec action does not
# let id run: the policy's action is the one asked for.
run own_action_not_allowed --policy "$tmp/$test_action.policy" \
    --allow org.freedesktop.policykit.exec -- "${pkexec_id[@]}"
expect_refused own_action_not_allowed

# The helper's action as polkitd reads it.
run helper_policy --policy "$helper_policy" -- pkaction --verbose --action-id org.orvkest.helper
out=$tmp/helper_policy.out
if [ "$status" -ne 0 ]; then
    fail "helper_policy: pkaction did not find org.orvkest.helper"
else
    grep -Eq '^ *implicit any: *auth_admin$' "$out" || fail "helper_policy: allow_any is not auth_admin"
    grep -Eq '^ *implicit inactive: *auth_admin$' "$out" || fail "helper_policy: allow_inactive is not auth_admin"
    grep -Eq '^ *implicit active: *yes$' "$out" || fail "helper_policy: allow_active is not yes"
    exec_path=$(sed -n 's/^ *annotation: *org\.freedesktop\.policykit\.exec\.path -> //p' "$out")
    case $exec_path in
        "$build_dir"/*/orvkest-helper) pass "helper_policy: defaults and helper path $exec_path" ;;
        *) fail "helper_policy: exec.path '$exec_path' is not an orvkest-helper under $build_dir" ;;
    esac
fi

# Standard input, output, error and the exit status pass through; the command
# runs as the user.
status=0
printf 'ping\n' | timeout -k 10 90 "$fixture" --user "$user" -- \
    sh -c 'read -r line; echo "$line $(id -u)"; echo to-stderr >&2; exit 3' \
    >"$tmp/io.out" 2>"$tmp/io.err" || status=$?
echo "--- io: exit $status; stdout: $(cat "$tmp/io.out")"
check_released "$tmp/io.err" io
if [ "$status" -eq 3 ] && [ "$(cat "$tmp/io.out")" = "ping $uid" ] && grep -qx to-stderr "$tmp/io.err"; then
    pass "io: input, output, error and exit status pass through"
else
    fail "io: expected exit 3, 'ping $uid' and to-stderr"
fi

# Interrupted while the command runs: everything is released all the same.
timeout -k 10 90 "$fixture" --user "$user" --allow org.freedesktop.policykit.exec -- sleep 60 \
    </dev/null >"$tmp/interrupted.out" 2>"$tmp/interrupted.err" &
bg_pid=$!
for ((i = 0; i < 300; i++)); do
    grep -q '^with-polkit: running as' "$tmp/interrupted.err" && break
    running "$bg_pid" || break
    sleep 0.1
done
if grep -q '^with-polkit: running as' "$tmp/interrupted.err"; then
    kill -TERM "$bg_pid"
    status=0
    wait "$bg_pid" || status=$?
    bg_pid=""
    sed 's/^/    /' "$tmp/interrupted.err"
    check_released "$tmp/interrupted.err" interrupted
    if [ "$status" -eq 143 ]; then
        pass "interrupted: ended by TERM and released everything"
    else
        fail "interrupted: expected exit 143 after TERM, got $status"
    fi
else
    fail "interrupted: the command did not start in 30s"
    sed 's/^/    /' "$tmp/interrupted.err"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
