#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a command as root inside one of the desktop tier's Debian roots:
#
#   in-root.sh ROOTNAME [--share DIR]... [--user NAME] -- CMD [ARG]...
#
# ROOTNAME is a list in roots/ (gnome48, gnome43, plasma6); make-root.sh makes
# or finds the root. The run gets a mount namespace and a PID namespace of its
# own (unshare), so that nothing it mounts or starts outlives it, and the
# root is chrooted into through an overlay (the cached root below, a tmpfs
# above): whatever the run writes (users, rules, /etc) is gone afterwards and
# the cache stays as it was. Inside there are
#   /proc (of the run's PID namespace), /sys, /dev (the host's, recursively),
#   a tmpfs on /run, /tmp (with /tmp/.X11-unix, mode 1777) and /dev/shm,
#   an empty /media (the drive's mount point /media/B goes there),
#   the source tree (two folders above this script) and each --share DIR at
#   the same absolute paths as on the host (read-write),
#   a system bus (dbus-daemon --system) and polkitd, both running,
#   with --user NAME: an ordinary user NAME (home /home/NAME, a runtime
#   folder /run/user/UID of its own, mode 0700), made in the overlay.
# CMD runs as root with a plain environment (PATH, HOME=/root, LANG=C.UTF-8,
# TERM, and ORVKEST_*), its standard input, output and error are this
# script's. On the way out, also when interrupted or when CMD fails, every
# process of the run is stopped (TERM, then KILL), loop devices whose image
# lies inside the root are detached, and the overlay's folder is removed.
#
# Exit status: CMD's; 77 with "SKIP: reason" on standard output when this
# machine cannot do it (not root, a tool or kernel facility missing, the root
# cannot be made); 125 when the setup failed; 2 for a wrong command line.
set -uo pipefail

here=$(dirname "$(readlink -f "$0")")
src=$(readlink -f "$here/../..")

skip() { echo "SKIP: $*"; exit 77; }
say() { echo "in-root: $*" >&2; }
usage() { sed -n '4,6p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

# The second stage runs as the first process of the new namespaces.
if [ "${1:-}" = --stage2 ]; then
    shift
    root=$1 box=$2 user=$3
    shift 3
    shares=()
    while [ "$1" != -- ]; do shares+=("$1"); shift; done
    shift
    merged=$box/merged

    stop_everything() {
        local pass pid others
        # Every process but this one; the run's PID namespace holds nothing else.
        for pass in TERM TERM TERM TERM TERM KILL; do
            others=()
            for pid in /proc/[0-9]*; do
                pid=${pid#/proc/}
                [ "$pid" = 1 ] || others+=("$pid")
            done
            [ ${#others[@]} -eq 0 ] && break
            kill -"$pass" "${others[@]}" 2>/dev/null
            # A TERM pass lets them end (a program closing its vault takes a
            # moment): up to 2 s each.
            for _ in $(seq 20); do
                sleep 0.1
                wait -n 2>/dev/null
                [ -z "$(ls -d /proc/[0-9]* 2>/dev/null | grep -vx /proc/1)" ] && break 2
            done
        done
        # Loop devices whose image is inside the root: the kernel keeps them
        # after the namespace has gone, so they are let go here.
        losetup -l -n -O NAME,BACK-FILE 2>/dev/null | while read -r dev file; do
            case $file in "$merged"/* | "$box"/*) losetup -d "$dev" 2>/dev/null && say "detached $dev ($file)" ;; esac
        done
    }
    # This process is the namespace's init: the namespace, and every process
    # in it, ends with it.
    trap 'status=$?; trap "" INT TERM HUP; stop_everything; exit $status' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP

    # This namespace's /proc, for the loop above and for the commands.
    mount -t proc proc /proc || exit 125
    mount -t tmpfs -o mode=0755 tmpfs "$box" || exit 125
    mkdir -p "$box/upper" "$box/work" "$merged" || exit 125
    if ! mount -t overlay overlay -o "lowerdir=$root,upperdir=$box/upper,workdir=$box/work" "$merged" 2>"$box/overlay.err"; then
        echo "SKIP: this kernel does not mount an overlay of $root here: $(cat "$box/overlay.err")"
        exit 77
    fi
    mount -t proc proc "$merged/proc" &&
        mount -t sysfs sysfs "$merged/sys" &&
        mount --rbind /dev "$merged/dev" &&
        mount -t tmpfs -o mode=1777 tmpfs "$merged/dev/shm" &&
        mount -t tmpfs -o mode=0755 tmpfs "$merged/run" &&
        mount -t tmpfs -o mode=1777 tmpfs "$merged/tmp" &&
        mkdir -m 1777 "$merged/tmp/.X11-unix" && chmod 1777 "$merged/tmp/.X11-unix" &&
        mkdir -p -m 0755 "$merged/media" || { say "cannot mount the root's file systems"; exit 125; }
    for dir in "$src" "${shares[@]}"; do
        mkdir -p "$merged$dir" && mount --bind "$dir" "$merged$dir" || { say "cannot share $dir"; exit 125; }
    done
    mkdir -p "$merged/run/dbus" "$merged/run/user"
    chmod 0755 "$merged/run/user"
    # The bus wants a machine id; a root made by debootstrap has an empty one.
    if [ ! -s "$merged/etc/machine-id" ]; then
        rm -f "$merged/etc/machine-id"
        chroot "$merged" dbus-uuidgen --ensure=/etc/machine-id || { say "no machine id"; exit 125; }
    fi
    if ! chroot "$merged" dbus-daemon --system --fork --print-pid >/dev/null 2>"$box/bus.err"; then
        say "the system bus did not start: $(cat "$box/bus.err")"; exit 125
    fi
    chroot "$merged" /usr/lib/polkit-1/polkitd --no-debug </dev/null >"$box/polkitd.log" 2>&1 &
    polkit_up() {
        chroot "$merged" dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'
    }
    for _ in $(seq 100); do polkit_up && break; sleep 0.1; done
    polkit_up || { say "polkitd did not start: $(cat "$box/polkitd.log")"; exit 125; }
    if [ -n "$user" ]; then
        # A uid that no account of a usual host has: the user's processes and
        # files show by number outside the root.
        chroot "$merged" useradd -m -u 59999 -U -s /bin/bash "$user" || { say "useradd $user failed"; exit 125; }
        uid=$(chroot "$merged" id -u "$user")
        install -d -m 0700 -o "$uid" -g "$(chroot "$merged" id -g "$user")" "$merged/run/user/$uid" || exit 125
    fi
    envs=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}")
    while IFS='=' read -r -d '' name value; do
        case $name in ORVKEST_*) envs+=("$name=$value") ;; esac
    done < <(env -0)
    # In the background, so that a signal to this script is handled at once.
    exec 3<&0
    chroot "$merged" env -i "${envs[@]}" "$@" <&3 3<&- &
    cmd=$!
    exec 3<&-
    status=0
    wait "$cmd" || status=$?
    exit "$status"
fi

[ $# -ge 1 ] || usage
name=$1
shift
shares=() user=""
while [ $# -gt 0 ]; do
    case $1 in
        --share) [ $# -ge 2 ] || usage; [ -d "$2" ] || { say "no folder $2"; exit 2; }
                 shares+=("$(readlink -f "$2")"); shift 2 ;;
        --user) [ $# -ge 2 ] || usage
                [[ $2 =~ ^[a-z_][a-z0-9_-]*$ ]] || { say "not a plain user name: $2"; exit 2; }
                user=$2; shift 2 ;;
        --) shift; break ;;
        *) usage ;;
    esac
done
[ $# -ge 1 ] || usage

[ "$(id -u)" -eq 0 ] || skip "needs root (namespaces, mounts, chroot)"
for tool in unshare chroot mount losetup flock; do
    command -v "$tool" >/dev/null || skip "no $tool"
done
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null
grep -qw overlay /proc/filesystems || skip "this kernel has no overlayfs"
root=$("$here/make-root.sh" "$name")
rc=$?
[ $rc -eq 77 ] && { echo "$root"; exit 77; }
[ $rc -eq 0 ] && [ -d "$root" ] || { say "make-root.sh $name failed"; exit 125; }
for p in usr/bin/dbus-daemon usr/lib/polkit-1/polkitd usr/sbin/useradd; do
    [ -e "$root/$p" ] || skip "the $name root has no /$p"
done

box=$(mktemp -d /tmp/orvkest-root.XXXXXX) || exit 125
child=""
# unshare itself ignores INT and TERM while it waits: a signal goes to the
# namespace's first process (unshare's child), which stops everything in it.
pass_on() {
    local init
    [ -n "$child" ] || exit "$1"
    init=$(pgrep -P "$child" | head -n1)
    kill -TERM "${init:-$child}" 2>/dev/null
}
trap 'pass_on 130' INT
trap 'pass_on 143' TERM
trap 'pass_on 129' HUP
trap 'rmdir "$box/merged" "$box" 2>/dev/null || rm -rf --one-file-system "$box"' EXIT
unshare --mount --propagation private --pid --fork --kill-child=TERM \
    "$0" --stage2 "$root" "$box" "$user" "${shares[@]}" -- "$@" &
child=$!
status=0
wait "$child" || status=$?
# A signal ends the wait early: wait again until the namespace has ended.
while kill -0 "$child" 2>/dev/null; do
    status=0
    wait "$child" || status=$?
done
exit "$status"
