#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what OrvKest needs to build, test and run on Debian 12 (with
# --run: only to build and run), the settings key folder and the
# machine-wide lock folder. Idempotent: apt-get runs only for missing
# packages, and a second run changes nothing.
set -euo pipefail

. "$(dirname "$0")/as-root.sh"
as_root CI "$0" "$@"

packages=(
    # build
    build-essential cmake pkg-config libgtest-dev libblkid-dev libmount-dev
    # encrypted vaults (LUKS2 through libcryptsetup); cryptsetup for the
    # benchmark's cipher figures
    libcryptsetup-dev cryptsetup-bin
    # whether a user still has a session: logind over the system bus
    libdbus-1-dev
    # drive B: (loop devices, NTFS through FUSE)
    ntfs-3g kmod util-linux
    # the English catalog of the command line's texts (msgfmt)
    gettext
    # the desktop program
    qt6-base-dev qt6-wayland libgl-dev libx11-dev fonts-wqy-microhei pkexec qt6-translations-l10n xdg-utils qt6-l10n-tools qt6-tools-dev
)
# What only the tests and benchmarks need; `deps.sh --run` (scripts/run.sh)
# leaves it out.
test_packages=(
    # desktop tests: a virtual X server, a tray host, a robot that types,
    # a session bus for the desktop portal's stand-in; the stand-in
    # StatusNotifierWatcher (python3 with D-Bus and GLib) and gdbus to ask
    # the tray item
    xvfb xauth xdotool trayer x11-utils dbus-daemon python3-dbus python3-gi libglib2.0-bin
    # polkit tests: a system bus started by hand, polkitd, pkexec and the
    # polkit and D-Bus command-line tools; a test user (useradd)
    dbus-daemon dbus-system-bus-common dbus-bin polkitd pkexec passwd
    # a full disk under the vault: a small ext4 made by the test
    e2fsprogs
    # data tests: fio writes blocks with their own crc32c and checks them
    # again, a checker independent of the program
    fio
    # virtual-machine tests: QEMU boots Debian's kernels (fetched with
    # apt-get download, unpacked with dpkg-deb) with an initramfs of the
    # static busybox, made with cpio; the kernels and their modules come
    # compressed with xz or zstd
    qemu-system-x86 busybox-static cpio xz-utils zstd
    # desktop shells: Debian roots made with debootstrap, kept as tarballs
    debootstrap
    # the Debian package (cpack -G DEB): man pages made from the programs'
    # --help with help2man; the package checked with lintian and the
    # AppStream metainfo with appstreamcli
    help2man lintian appstream
)

if [ "${1:-}" != --run ]; then
    packages+=("${test_packages[@]}")
fi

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

# The settings key: the program reads and writes it, never creates it. This is
# the folder of a build with the prefix /usr (localstatedir /var), as the
# presets in CMakePresets.json configure it.
install -d -m 0700 /var/lib/orvkest/Orv.Kest
# The machine-wide lock folder (an installation ships it as the tmpfiles.d
# entry orvkest.conf).
install -d -m 0755 -o root -g root /run/orvkest
