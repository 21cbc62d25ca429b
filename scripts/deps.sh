#!/usr/bin/env bash
# Installs what OrvKest needs to build, test and run on Debian 12, and the
# settings key folder. Idempotent: apt-get runs only for missing packages.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=CI "$0" "$@"
fi

packages=(
    # build
    build-essential cmake pkg-config libgtest-dev libbenchmark-dev libblkid-dev
    # drive B: (loop devices, NTFS through FUSE)
    ntfs-3g kmod util-linux
    # the desktop program
    qt6-base-dev libgl-dev libx11-dev fonts-wqy-microhei pkexec qt6-translations-l10n xdg-utils
    # desktop tests: a virtual X server, a tray host, a robot that types,
    # a session bus for the desktop portal's stand-in
    xvfb xauth xdotool trayer x11-utils dbus-daemon
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The settings key: the program reads and writes it, never creates it.
install -d -m 0700 /var/lib/orvkest/Orv.Kest
