#!/usr/bin/env bash
# Builds OrvKest (the default preset, build/) and starts it.
#   scripts/run.sh              the desktop program (tray icon, hotkeys)
#   scripts/run.sh cli ARGS...  the command line: open, close, passwd, status
set -euo pipefail

. "$(dirname "$0")/as-root.sh"
as_root CI,DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,XDG_RUNTIME_DIR,DBUS_SESSION_BUS_ADDRESS "$0" "$@"
cd "$(dirname "$(readlink -f "$0")")/.."
scripts/deps.sh
cmake --preset default
cmake --build --preset default -j"$(nproc)" --target orvkest-cli orvkest

if [ "${1:-}" = cli ]; then
    shift
    exec build/cli/orvkest-cli "${@:---help}"
fi

if [ -z "${DISPLAY:-}" ]; then
    echo "No desktop session here (DISPLAY is not set)." >&2
    echo "Start it from a terminal on the desktop, or use the command line: scripts/run.sh cli --help" >&2
    exit 1
fi
# sudo and pkexec leave the X server's key behind in the desktop user's home.
user=${SUDO_USER:-}
if [ -z "$user" ] && [ -n "${PKEXEC_UID:-}" ]; then
    user=$(getent passwd "$PKEXEC_UID" | cut -d: -f1)
fi
if [ -z "${XAUTHORITY:-}" ] && [ -n "$user" ]; then
    home=$(getent passwd "$user" | cut -d: -f6)
    [ -f "$home/.Xauthority" ] && export XAUTHORITY="$home/.Xauthority"
fi
exec build/app/orvkest "$@"
