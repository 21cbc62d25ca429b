#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds OrvKest (the default preset, build/) and starts it as you, the user
# who runs this script; the drive work goes to the root helper, which asks
# for your rights through polkit (pkexec) when it is first needed.
#   scripts/run.sh              the desktop program (tray icon, hotkeys)
#   scripts/run.sh cli ARGS...  the command line: open, close, passwd, status
# Installing missing packages needs root: scripts/deps.sh asks for it itself
# (sudo or pkexec) and only then.
set -euo pipefail

cd "$(dirname "$(readlink -f "$0")")/.."
# Only what building and running need: the tests' packages come with
# scripts/test.sh.
scripts/deps.sh --run
if [ -e build ] && [ ! -w build ]; then
    echo "build/ belongs to $(stat -c %U build) (an earlier run as root): remove it or give it to yourself," >&2
    echo "for example: sudo chown -R $(id -un): build" >&2
    exit 1
fi
cmake --preset default
cmake --build --preset default -j"$(nproc)" --target orvkest-cli orvkest orvkest-helper

# The helper of this build, unless one is named already; pkexec asks for the
# administrator's password for a program that no installed policy names.
export ORVKEST_HELPER=${ORVKEST_HELPER:-$PWD/build/helper/orvkest-helper}

if [ "${1:-}" = cli ]; then
    shift
    exec build/cli/orvkest-cli "${@:---help}"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No desktop session here (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
    echo "Start it from a terminal on the desktop, or use the command line: scripts/run.sh cli --help" >&2
    exit 1
fi
exec build/app/orvkest "$@"
