#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a command as an ordinary user on a machine where polkit answers, so
# that the command can start programs through the real pkexec:
#
#   with-polkit.sh --user NAME [--policy FILE.policy]... [--allow ACTION]...
#                  -- COMMAND [ARG]...
#   with-polkit.sh --check
#
# For the time of the command it
#   - starts a system bus (dbus-daemon --system) unless one answers already,
#   - starts polkitd unless one owns org.freedesktop.PolicyKit1 already,
#   - installs each --policy file into /usr/share/polkit-1/actions,
#   - installs a rules file into /etc/polkit-1/rules.d that allows the user
#     each --allow action without a password (there is no login session on a
#     test machine, so the rule decides by the user alone); without --allow
#     there is no rule, and polkit's defaults decide,
#   - runs COMMAND as the user, with this script's standard input, output and
#     error, and the user's HOME, USER, LOGNAME, SHELL and a plain PATH; from
#     this environment only LANG, LC_*, TERM, ORVKEST_* and the sanitizers'
#     options are kept.
# On the way out, also when interrupted (INT, TERM, HUP), it stops the
# command, removes the files it installed and stops the daemons it started;
# a bus or polkitd that was there before is left alone. Runs of this script
# wait for each other (a lock on the folder of the rules).
#
# Exit status: COMMAND's (128+N when killed by signal N); 77 when the machine
# cannot do it (not root, a program missing; --check says which); 125 when the
# setup failed; 2 for a wrong command line. On standard error it says what it
# started and installed ("with-polkit: started polkitd (pid N)", "installed
# FILE"), so that a test can check that all of it is gone afterwards.
set -uo pipefail

readonly POLKITD=/usr/lib/polkit-1/polkitd
readonly BUS_CONFIG=/usr/share/dbus-1/system.conf
readonly BUS_DIR=/run/dbus
readonly BUS_SOCKET=$BUS_DIR/system_bus_socket
readonly BUS_PIDFILE=$BUS_DIR/pid
readonly ACTIONS_DIR=/usr/share/polkit-1/actions
readonly RULES_DIR=/etc/polkit-1/rules.d
# Bounds of every wait, in seconds.
readonly LOCK_WAIT=60 START_WAIT=20 STOP_WAIT=10

say() { printf 'with-polkit: %s\n' "$*" >&2; }
usage() {
    sed -n '3,8p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

# What this machine lacks for a run, one line each; nothing when it has all.
missing_facilities() {
    [ "$(id -u)" -eq 0 ] || echo "not root: installing polkit rules and starting the system bus need root"
    local p
    for p in dbus-daemon dbus-send pkexec pkaction pkcheck setpriv flock timeout getent; do
        command -v "$p" >/dev/null 2>&1 || echo "no $p"
    done
    [ -x "$POLKITD" ] || echo "no polkitd ($POLKITD)"
    [ -f "$BUS_CONFIG" ] || echo "no system bus configuration ($BUS_CONFIG)"
    local pk
    if pk=$(command -v pkexec 2>/dev/null) && [ ! -u "$pk" ]; then
        echo "pkexec ($pk) is not setuid root"
    fi
    getent passwd polkitd >/dev/null 2>&1 || echo "no user polkitd (the polkitd package makes it)"
    [ -d "$ACTIONS_DIR" ] || echo "no $ACTIONS_DIR"
    [ -d "$RULES_DIR" ] || echo "no $RULES_DIR"
}

check() {
    local lacks
    lacks=$(missing_facilities)
    if [ -n "$lacks" ]; then
        while IFS= read -r line; do say "cannot run: $line"; done <<<"$lacks"
        return 77
    fi
    return 0
}

user="" policies=() allows=() check_only=false
while [ $# -gt 0 ]; do
    case $1 in
        --check) check_only=true; shift ;;
        --user) [ $# -ge 2 ] || usage; user=$2; shift 2 ;;
        --policy) [ $# -ge 2 ] || usage; policies+=("$2"); shift 2 ;;
        --allow) [ $# -ge 2 ] || usage; allows+=("$2"); shift 2 ;;
        --) shift; break ;;
        -h|--help) usage ;;
        *) say "unknown argument: $1"; usage ;;
    esac
done
if $check_only; then
    check || exit 77
    say "this machine can run commands through pkexec with a private polkit"
    exit 0
fi
[ -n "$user" ] && [ $# -gt 0 ] || usage
check || exit 77

# The names go into a JavaScript rule: only plain ones.
if ! [[ $user =~ ^[a-z_][a-z0-9_.-]*$ ]]; then
    say "not a plain user name: $user"; exit 2
fi
for a in "${allows[@]}"; do
    if ! [[ $a =~ ^[A-Za-z0-9_.-]+$ ]]; then
        say "not an action id: $a"; exit 2
    fi
done
if ! pw=$(getent passwd "$user"); then
    say "no user $user"; exit 125
fi
IFS=: read -r _ _ uid gid _ home shell <<<"$pw"
if [ "$uid" -eq 0 ]; then
    say "the user must not be root: pkexec would not ask polkit"; exit 2
fi
case $shell in ''|*/nologin|*/false) shell=/bin/sh ;; esac

# What this run made, undone by finish() in the reverse order.
tmp="" started_bus="" started_polkitd="" made_bus_dir=false
installed=() cmd_pid="" sleeper_pid=""

# Waits until process $1 is gone, at most $2 seconds; a zombie counts as gone.
wait_gone() {
    local pid=$1 i state
    for ((i = 0; i < $2 * 10; i++)); do
        [ -e "/proc/$pid" ] || return 0
        state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || return 0
        [ "$state" = Z ] && return 0
        sleep 0.1
    done
    return 1
}

# Ends process $1 (named $2 in messages): TERM, then KILL when it does not go.
stop_process() {
    local pid=$1 name=$2
    kill -TERM "$pid" 2>/dev/null || return 0
    if ! wait_gone "$pid" "$STOP_WAIT"; then
        say "$name (pid $pid) did not stop in ${STOP_WAIT}s: killing it"
        kill -KILL "$pid" 2>/dev/null
        wait_gone "$pid" "$STOP_WAIT" || say "$name (pid $pid) is still there"
    fi
    # Our own children: collect them, so that no zombie is left.
    wait "$pid" 2>/dev/null
    return 0
}

finish() {
    local status=$?
    trap '' INT TERM HUP
    [ -n "$cmd_pid" ] && stop_process "$cmd_pid" "the command"
    [ -n "$sleeper_pid" ] && stop_process "$sleeper_pid" "the rule check's process"
    local f
    for f in "${installed[@]}"; do
        rm -f -- "$f" && say "removed $f"
    done
    if [ -n "$started_polkitd" ]; then
        stop_process "$started_polkitd" polkitd
        say "stopped polkitd (pid $started_polkitd)"
    fi
    if [ -n "$started_bus" ]; then
        stop_process "$started_bus" dbus-daemon
        # dbus-daemon leaves both behind when it is ended by a signal.
        rm -f -- "$BUS_SOCKET" "$BUS_PIDFILE"
        say "stopped dbus-daemon (pid $started_bus)"
    fi
    $made_bus_dir && rmdir -- "$BUS_DIR" 2>/dev/null
    [ -n "$tmp" ] && rm -rf -- "$tmp"
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# One run at a time: two would share the bus that the first one stops. The
# lock is on a folder that is there anyway, so that no lock file is left.
exec 9<"$RULES_DIR" || { say "cannot open $RULES_DIR"; exit 125; }
if ! flock -w "$LOCK_WAIT" 9; then
    say "another run has held the lock on $RULES_DIR for more than ${LOCK_WAIT}s"; exit 125
fi

tmp=$(mktemp -d /tmp/with-polkit.XXXXXX) || exit 125

bus_answers() {
    timeout 5 dbus-send --system --print-reply --reply-timeout=2000 \
        --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null 2>&1
}
polkit_on_bus() {
    timeout 5 dbus-send --system --print-reply --reply-timeout=2000 \
        --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
        string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'
}

# The system bus, at the address that pkexec (setuid, so blind to the
# environment) always uses.
if bus_answers; then
    say "using the system bus that is running"
else
    if [ ! -d "$BUS_DIR" ]; then
        mkdir -p -- "$BUS_DIR" && made_bus_dir=true
    fi
    if [ -e "$BUS_PIDFILE" ]; then
        old=$(cat "$BUS_PIDFILE" 2>/dev/null)
        if [[ $old =~ ^[0-9]+$ ]] && [ "$(cat "/proc/$old/comm" 2>/dev/null)" = dbus-daemon ]; then
            say "a dbus-daemon (pid $old) holds $BUS_PIDFILE but does not answer"; exit 125
        fi
        say "removing the stale $BUS_PIDFILE of a bus that is gone"
        rm -f -- "$BUS_PIDFILE"
    fi
    if ! started_bus=$(timeout "$START_WAIT" dbus-daemon --system --fork --print-pid 2>"$tmp/bus.log" 9>&-); then
        started_bus=""
        say "dbus-daemon --system did not start:"; cat "$tmp/bus.log" >&2
        exit 125
    fi
    started_bus=${started_bus//[!0-9]/}
    say "started dbus-daemon (pid $started_bus)"
    bus_answers || { say "the system bus does not answer"; exit 125; }
fi

# The policies, under their own names; never over a file or an action that is
# there already (an installed OrvKest, say), which this run would then remove.
policy_actions=()
for p in "${policies[@]}"; do
    [ -f "$p" ] || { say "no policy file $p"; exit 125; }
    base=${p##*/}
    [[ $base == *.policy ]] || { say "polkit reads only files named *.policy: $p"; exit 125; }
    dest=$ACTIONS_DIR/$base
    [ -e "$dest" ] && { say "$dest is there already: not replacing it"; exit 125; }
    ids=$(grep -o '<action id="[^"]*"' "$p" | sed 's/.*id="//; s/"$//')
    [ -n "$ids" ] || { say "no action in $p"; exit 125; }
    for id in $ids; do
        if other=$(grep -l -F "id=\"$id\"" "$ACTIONS_DIR"/*.policy 2>/dev/null); then
            say "action $id is defined already in $other"; exit 125
        fi
        policy_actions+=("$id")
    done
    install -m 0644 -o root -g root -- "$p" "$dest" || exit 125
    installed+=("$dest")
    say "installed $dest"
done

if [ "${#allows[@]}" -gt 0 ]; then
    rules=$RULES_DIR/10-orvkest-test-$$.rules
    list=$(printf '"%s", ' "${allows[@]}")
    {
        echo "// Made by with-polkit.sh (pid $$) for a test; removed when it ends."
        echo "polkit.addRule(function(action, subject) {"
        echo "    if (subject.user == \"$user\" && [${list%, }].indexOf(action.id) >= 0)"
        echo "        return polkit.Result.YES;"
        echo "});"
    } >"$tmp/rules"
    # polkitd reads the rules as the user polkitd.
    install -m 0644 -o root -g root -- "$tmp/rules" "$rules" || exit 125
    installed+=("$rules")
    say "installed $rules"
fi

# polkitd drops to the user polkitd by itself. Started after the files are in
# place, it reads them at once.
if polkit_on_bus; then
    say "using the polkitd that is running"
else
    "$POLKITD" --no-debug </dev/null >"$tmp/polkitd.log" 2>&1 9>&- &
    started_polkitd=$!
    say "started polkitd (pid $started_polkitd)"
    for ((i = 0; i < START_WAIT * 10; i++)); do
        polkit_on_bus && break
        [ -e "/proc/$started_polkitd" ] || break
        sleep 0.1
    done
    if ! polkit_on_bus; then
        say "polkitd did not take org.freedesktop.PolicyKit1 in ${START_WAIT}s:"
        cat "$tmp/polkitd.log" >&2
        exit 125
    fi
fi

# A polkitd that was running reads new files a moment later: wait (bounded)
# until it knows each action and applies each rule. For one started here this
# passes at once, and catches a policy or rule that polkitd rejects.
wait_until() {
    local what=$1 i
    shift
    for ((i = 0; i < START_WAIT * 10; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    say "polkitd did not $what in ${START_WAIT}s"
    [ -n "$started_polkitd" ] && cat "$tmp/polkitd.log" >&2
    return 1
}
for id in "${policy_actions[@]}"; do
    wait_until "load action $id" pkaction --action-id "$id" || exit 125
done
if [ "${#allows[@]}" -gt 0 ]; then
    setpriv --reuid="$uid" --regid="$gid" --init-groups -- sleep 600 </dev/null >/dev/null 2>&1 9>&- &
    sleeper_pid=$!
    for id in "${allows[@]}"; do
        wait_until "allow $id to $user" pkcheck --action-id "$id" --process "$sleeper_pid" || exit 125
    done
    stop_process "$sleeper_pid" "the rule check's process"
    sleeper_pid=""
fi

envs=(HOME="$home" USER="$user" LOGNAME="$user" SHELL="$shell"
      PATH=/usr/local/bin:/usr/bin:/bin)
while IFS='=' read -r -d '' name value; do
    case $name in
        LANG|LANGUAGE|LC_*|TERM|ORVKEST_*|ASAN_OPTIONS|UBSAN_OPTIONS|LSAN_OPTIONS)
            envs+=("$name=$value") ;;
    esac
done < <(env -0)

say "running as $user (uid $uid): $*"
# In the background, so that a signal to this script is handled at once and
# not only when the command ends; the command reads this script's standard
# input (a background job would otherwise get /dev/null).
exec 3<&0
setpriv --reuid="$uid" --regid="$gid" --init-groups -- env -i "${envs[@]}" "$@" <&3 3<&- 9>&- &
cmd_pid=$!
exec 3<&-
status=0
wait "$cmd_pid" || status=$?
cmd_pid=""
exit "$status"
