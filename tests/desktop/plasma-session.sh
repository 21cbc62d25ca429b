#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The desktop program in a real KDE Plasma 6 session on Wayland, headless:
# KWin on its virtual output (with Xwayland and the screen locker),
# plasmashell with its panel and tray, the desktop portal with KDE's backend,
# all as an ordinary user in a Debian 13 root (make-root.sh plasma6). The
# program runs as that user and starts its root helper through the real
# pkexec and polkitd. plasma_checks.py then checks it through the desktop's
# own interfaces and keeps a screenshot of each step in ARTIFACTS.
#
#   plasma-session.sh ARTIFACTS [BUILD]     BUILD defaults to the source tree's build/
#
# Exit status: 0 when every check passed, 1 when one failed, 77 with
# "SKIP: reason" when this machine cannot run it (not root, no root can be
# made, a program missing in the build).
set -uo pipefail

here=$(dirname "$(readlink -f "$0")")
src=$(readlink -f "$here/../..")
user=orvkestkde

skip() { echo "SKIP: $*"; exit 77; }
say() { echo "plasma-session: $*" >&2; }

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_until() {
    local tenths=$1 i
    shift
    for ((i = 0; i < tenths; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}
on_bus() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
        "string:$1" 2>/dev/null | grep -q 'boolean true'
}

# Third stage: the session itself, as the user, inside dbus-run-session.
if [ "${1:-}" = --session ]; then
    artifacts=$2 build=$3
    logs=$artifacts/logs
    mkdir -p "$logs"
    export XDG_RUNTIME_DIR=/run/user/$(id -u)
    export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE XDG_SESSION_DESKTOP=KDE
    export KDE_FULL_SESSION=true KDE_SESSION_VERSION=6 XDG_MENU_PREFIX=plasma- LANG=C.UTF-8
    # Test mode of KWin: screenshots and the fake input are given to any
    # client of the session (there is no installed desktop file to vouch for
    # the checker), and no GPU is needed.
    export KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 KWIN_WAYLAND_NO_PERMISSION_CHECKS=1
    export LIBGL_ALWAYS_SOFTWARE=1 QT_QUICK_BACKEND=software
    export WAYLAND_DISPLAY=wayland-orvkest
    pids=()
    stop_all() {
        local pid i
        for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
            pid=${pids[i]}
            kill -TERM "$pid" 2>/dev/null || continue
            wait_until 50 bash -c "! kill -0 $pid" || kill -KILL "$pid" 2>/dev/null
            wait "$pid" 2>/dev/null
        done
    }
    trap 'status=$?; trap "" INT TERM HUP; stop_all; exit $status' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP

    started=$(date +%s)
    # The vault: made and closed with the command line, as the user, so that
    # the program finds it as the vault opened last.
    mkdir -p -m 0700 "$HOME/vault"
    if ! "$build/cli/orvkest-cli" open "$HOME/vault" --size 1 --yes >"$logs/cli-create.log" 2>&1 ||
        ! "$build/cli/orvkest-cli" close >>"$logs/cli-create.log" 2>&1; then
        echo "FAIL: the vault could not be made with orvkest-cli: $(tail -n3 "$logs/cli-create.log")"
        exit 1
    fi

    "$src/tests/desktop/install-menu-entry.sh" "$build" "$src"
    # KDE's list of programs and URL handlers, which a Plasma login builds
    # first: the portal opens System Settings through it.
    kbuildsycoca6 --noincremental >"$logs/kbuildsycoca6.log" 2>&1

    # Services that the bus starts on demand (KWin asks for the portal
    # early) get the session's environment before anything starts them.
    dbus-update-activation-environment WAYLAND_DISPLAY XDG_RUNTIME_DIR XDG_SESSION_TYPE XDG_CURRENT_DESKTOP \
        XDG_SESSION_DESKTOP XDG_MENU_PREFIX KDE_FULL_SESSION KDE_SESSION_VERSION LIBGL_ALWAYS_SOFTWARE QT_QUICK_BACKEND \
        KWIN_SCREENSHOT_NO_PERMISSION_CHECKS
    # KWin composites with OpenGL, and so offers ScreenShot2, only on a DRM
    # render node. Without one it runs on Xvfb, in a window of its own there,
    # and the pictures come from that window.
    kwin_output=(--virtual)
    xvfb_display=
    if ! ls /dev/dri/renderD* >/dev/null 2>&1; then
        Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$XDG_RUNTIME_DIR/xvfb.display" >"$logs/xvfb.log" 2>&1 &
        pids+=($!)
        wait_until 100 test -s "$XDG_RUNTIME_DIR/xvfb.display" || { echo "FAIL: Xvfb did not start"; exit 1; }
        xvfb_display=:$(head -n1 "$XDG_RUNTIME_DIR/xvfb.display")
        kwin_output=(--x11-display "$xvfb_display")
        say "no DRM render node: KWin shows its output on Xvfb $xvfb_display"
    fi
    # The KWin of the root carries a file capability (CAP_SYS_NICE) that a
    # container may not grant; its copy without it (made in the root stage) runs.
    DISPLAY=$xvfb_display /usr/local/bin/kwin_wayland "${kwin_output[@]}" --xwayland --socket "$WAYLAND_DISPLAY" \
        --width 1280 --height 800 >"$logs/kwin.log" 2>&1 &
    pids+=($!)
    wait_until 300 test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" || { echo "FAIL: KWin made no Wayland socket"; tail -n 30 "$logs/kwin.log"; exit 1; }
    wait_until 300 on_bus org.kde.KWin || { echo "FAIL: KWin did not come on the bus"; tail -n 30 "$logs/kwin.log"; exit 1; }
    # Xwayland's display (not Xvfb's), for the X11 programs of the session.
    xwayland_up() {
        display=$(ls /tmp/.X11-unix 2>/dev/null | sed -n 's/^X\([0-9]*\)$/:\1/p' | grep -vx -- "${xvfb_display:-none}" | head -n1)
        [ -n "$display" ]
    }
    wait_until 200 xwayland_up && export DISPLAY=$display
    dbus-update-activation-environment ${DISPLAY:+DISPLAY}

    on_bus org.kde.kglobalaccel || { /usr/lib/x86_64-linux-gnu/libexec/kglobalacceld >"$logs/kglobalacceld.log" 2>&1 & pids+=($!); }
    QT_QPA_PLATFORM=wayland plasmashell --no-respawn >"$logs/plasmashell.log" 2>&1 &
    pids+=($!)
    # KDE's portal backend, unless the portal (which KWin asks for early)
    # has had the bus start it already; then its messages go to the bus's log.
    if ! on_bus org.freedesktop.impl.portal.desktop.kde; then
        QT_QPA_PLATFORM=wayland /usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde >"$logs/xdg-desktop-portal-kde.log" 2>&1 &
        pids+=($!)
    fi
    wait_until 300 on_bus org.freedesktop.impl.portal.desktop.kde || { echo "FAIL: xdg-desktop-portal-kde did not start"; tail -n 30 "$logs/xdg-desktop-portal-kde.log"; exit 1; }
    dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
        org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1
    wait_until 300 on_bus org.freedesktop.portal.Desktop || { echo "FAIL: xdg-desktop-portal did not start"; exit 1; }
    wait_until 600 on_bus org.kde.StatusNotifierWatcher || { echo "FAIL: plasmashell has no StatusNotifierWatcher"; tail -n 30 "$logs/plasmashell.log"; exit 1; }
    wait_until 300 on_bus org.freedesktop.Notifications || { echo "FAIL: plasmashell does not serve notifications"; exit 1; }
    ready=$(date +%s)
    say "session up in $((ready - started)) s"

    python3 "$here/plasma_checks.py" --artifacts "$artifacts" --orvkest "$build/app/orvkest" \
        --cli "$build/cli/orvkest-cli" --icons "$src/res/icons" --xdisplay "$xvfb_display" 2>"$logs/checks.log" &
    checks=$!
    # The desktop's memory while the checks run: the largest sum seen of the
    # resident sizes of the session's processes (KWin, Xvfb, Xwayland,
    # plasmashell, kded, the portals, the locker, the bus, System Settings),
    # all but the program, the checker with its window, and the scripts.
    peak=0
    while kill -0 "$checks" 2>/dev/null; do
        sum=$(ps -u "$(id -u)" -o rss=,comm= | awk '$2 !~ /^(orvkest|python3|bash|ps|awk|sleep|dbus-run-sessio)$/ { s += $1 } END { print s + 0 }')
        [ "$sum" -gt "$peak" ] && peak=$sum
        sleep 1
    done
    wait "$checks"
    status=$?
    ps -u "$(id -u)" -o rss=,comm= | sort -rn | head -n 12 >"$logs/processes-at-end.txt"
    echo "memory: the desktop's processes peaked at $((peak / 1024)) MiB resident (the largest at the end: logs/processes-at-end.txt)"
    echo "time: the session (vault, KWin, plasmashell, portals) took $((ready - started)) s to come up, the checks $(($(date +%s) - ready)) s"
    exit "$status"
fi

# Second stage: root inside the root (in-root.sh); the user is made there.
if [ "${1:-}" = --inside ]; then
    artifacts=$2 build=$3
    for p in "$build/app/orvkest" "$build/helper/orvkest-helper" "$build/cli/orvkest-cli"; do
        [ -x "$p" ] || skip "no $p (build first)"
    done
    missing=$(ldd "$build/app/orvkest" "$build/helper/orvkest-helper" 2>&1 | grep 'not found' | sort -u)
    [ -z "$missing" ] || { echo "FAIL: the root lacks libraries of the program: $missing"; exit 1; }
    for p in kwin_wayland plasmashell /usr/libexec/xdg-desktop-portal /usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde \
        dbus-run-session dbus-update-activation-environment python3 findmnt; do
        command -v "$p" >/dev/null || skip "the plasma6 root has no $p"
    done
    # A copy of KWin without its file capability (cp leaves extended
    # attributes behind).
    cp /usr/bin/kwin_wayland /usr/local/bin/kwin_wayland || exit 125
    install -d -m 0755 -o root -g root /run/orvkest
    install -d -m 0700 /var/lib/orvkest/Orv.Kest
    uid=$(id -u "$user") || exit 125
    # The checks write their pictures and logs as the user; the folder is
    # given back to root on the way out.
    chown -R "$user:" "$artifacts"
    trap 'chown -R root:root "$artifacts"' EXIT
    ORVKEST_HELPER=$build/helper/orvkest-helper \
        "$src/tests/polkit/with-polkit.sh" --user "$user" --policy "$build/res/org.orvkest.helper.policy" \
        --allow org.orvkest.helper -- dbus-run-session -- bash "$here/plasma-session.sh" --session "$artifacts" "$build"
    exit $?
fi

# First stage: on the machine.
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 ARTIFACTS [BUILD]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || skip "needs root (a root with the desktop, namespaces, the loop driver)"
[ -e /dev/loop-control ] || skip "no /dev/loop-control: the loop driver is missing"
[ -e /dev/fuse ] || skip "no /dev/fuse: FUSE is missing"
mkdir -p "$1" || exit 2
artifacts=$(readlink -f "$1")
build=$(readlink -f "${2:-$src/build}")
[ -x "$build/app/orvkest" ] || skip "no $build/app/orvkest (build first)"
rm -rf "${artifacts:?}"/*.png "$artifacts/logs"
shares=(--share "$artifacts")
case $build/ in "$src"/*) ;; *) shares+=(--share "$build") ;; esac
started=$(date +%s)
"$here/in-root.sh" plasma6 "${shares[@]}" --user "$user" -- bash "$here/plasma-session.sh" --inside "$artifacts" "$build"
status=$?
echo "time: the whole run took $(($(date +%s) - started)) s (status $status)"
exit "$status"
