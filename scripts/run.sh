#!/usr/bin/env bash
# Builds OrvKest and starts it.
#   scripts/run.sh              the desktop program (tray icon, hotkeys)
#   scripts/run.sh cli ARGS...  the command line: open, close, passwd, status
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=CI,DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,XDG_RUNTIME_DIR,DBUS_SESSION_BUS_ADDRESS "$0" "$@"
fi
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVKEST_GUI=ON
cmake --build build -j"$(nproc)" --target orvkest-cli orvkest

if [ "${1:-}" = cli ]; then
    shift
    exec build/orvkest-cli "${@:---help}"
fi

if [ -z "${DISPLAY:-}" ]; then
    echo "No desktop session here (DISPLAY is not set)." >&2
    echo "Start it from a terminal on the desktop, or use the command line: scripts/run.sh cli --help" >&2
    exit 1
fi
# sudo leaves the X server's key behind in the desktop user's home.
if [ -z "${XAUTHORITY:-}" ] && [ -n "${SUDO_USER:-}" ]; then
    home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
    [ -f "$home/.Xauthority" ] && export XAUTHORITY="$home/.Xauthority"
fi
exec build/ui/orvkest "$@"
