#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The guest's second stage, process 1 on the host's root (read-only over 9p,
# under a writable layer of the guest's memory): mounts the file systems a
# system has (tmpfs for /run, /tmp, /var/tmp, /media, /mnt and the program's
# state folder, so nothing of the host's shows there), puts the
# guest kernel's modules where modprobe looks, loads the loop driver and
# FUSE, mounts the host folders that run-in-vm.sh shares read-write at their
# own paths, runs the command with its output on the second serial port,
# writes its exit status to the exchange folder and powers the guest off.
#
# Process 1 must never end (the kernel would panic), so every failure ends in
# a power-off; the host sees no status file and shows the console.
set -u
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
xchg=/run/orvkest-vm
# Each program that starts loads its libraries over 9p: the static busybox
# does the mounting and the small steps in a fraction of the time.
for applet in mount mkdir ln cut stty hostname ip; do
    eval "$applet() { busybox $applet \"\$@\"; }"
done

power_off() {
    sync
    busybox poweroff -f
    sleep 5
    busybox reboot -f
    sleep 60
}
halt() {
    echo "orvkest-vm: $*" >/dev/console
    power_off
}

mount -t proc proc /proc || halt "cannot mount /proc"
mount -t sysfs sysfs /sys || halt "cannot mount /sys"
mkdir -p /dev/pts /dev/shm
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts || halt "cannot mount /dev/pts"
mount -t tmpfs -o mode=1777 tmpfs /dev/shm || halt "cannot mount /dev/shm"
[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd

# Vault images live on /var/tmp, memory of the guest's own.
for d in /tmp /var/tmp; do
    mount -t tmpfs -o mode=1777 tmpfs "$d" || halt "cannot mount $d"
done
for d in /run /media /mnt /var/lib/orvkest; do
    mount -t tmpfs -o mode=0755 tmpfs "$d" || halt "cannot mount $d"
done
# The machine's settings key and lock folder, as scripts/deps.sh makes them.
install -d -m 0700 /var/lib/orvkest/Orv.Kest &&
    install -d -m 0755 -o root -g root /run/orvkest || halt "cannot make the program's folders"

mkdir -p "$xchg"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 orvkest_xchg "$xchg" ||
    halt "cannot mount the exchange folder"
# kver, modules (the folder with lib/modules/KVER), shares (host folders
# shared read-write, tags share0...) and workdir.
kver="" modules="" workdir=/ shares=()
# shellcheck source=/dev/null
. "$xchg/config" || halt "no configuration in the exchange folder"

# The host's modules do not fit the guest's kernel: show modprobe (and the
# kernel's own requests for modules) the guest kernel's.
mkdir -p "/usr/lib/modules/$kver"
mount --bind "$modules/lib/modules/$kver" "/usr/lib/modules/$kver" ||
    halt "cannot bind the modules of $kver"

for m in loop fuse; do
    modprobe "$m" || echo "orvkest-vm: modprobe $m failed" >/dev/console
done

i=0
for path in "${shares[@]}"; do
    # A tree under a folder that is memory of the guest's own (/tmp,
    # /var/tmp) has no folder to mount on yet.
    mkdir -p "$path" || halt "cannot make $path"
    mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 "share$i" "$path" ||
        halt "cannot mount $path"
    i=$((i + 1))
done
ip link set lo up 2>/dev/null
hostname orvkest-vm 2>/dev/null

stty -F /dev/ttyS1 raw -echo || halt "no second serial port"
cut -d' ' -f1 /proc/uptime >"$xchg/booted"

cd "$workdir" 2>/dev/null || cd /
bash "$xchg/command" </dev/null >/dev/ttyS1 2>&1 &
wait $!
status=$?
echo "$status" >"$xchg/status.new" && mv "$xchg/status.new" "$xchg/status"
power_off
