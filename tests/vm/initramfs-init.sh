#!/bin/busybox sh
# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=dash
# The guest's first stage, /init of the initramfs that run-in-vm.sh builds:
# loads the modules that the host's root needs (9p over virtio PCI and
# overlayfs, in the order of /modules/order), lays a writable layer of the
# guest's memory over the host's root (read-only over 9p) and hands over to
# the second stage, a script of the source tree that the kernel command line
# names (orvkest_stage2=PATH reaches us as a variable).
/bin/busybox mkdir -p /proc /sys /dev /lower /rw /newroot
/bin/busybox --install -s /bin
export PATH=/bin

halt() {
    echo "orvkest-vm init: $*" >/dev/console
    sync
    poweroff -f
    sleep 5
    reboot -f
}

mount -t proc proc /proc || halt "no /proc"
mount -t sysfs sysfs /sys || halt "no /sys"
mount -t devtmpfs devtmpfs /dev || halt "no /dev"

while read -r module; do
    [ -n "$module" ] || continue
    insmod "/modules/$module" || halt "insmod $module failed"
done </modules/order

# cache=loose: the host's root does not change under a run, and every
# program and library the guest starts comes from it.
mount -t 9p -o ro,trans=virtio,version=9p2000.L,msize=512000,cache=loose hostroot /lower ||
    halt "cannot mount the host's root over 9p"
mount -t tmpfs -o mode=0755 tmpfs /rw && mkdir /rw/upper /rw/work ||
    halt "cannot make the writable layer"
mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay /newroot ||
    halt "cannot lay the writable layer over the host's root"
[ -n "${orvkest_stage2:-}" ] && [ -f "/newroot$orvkest_stage2" ] ||
    halt "no second stage (orvkest_stage2=${orvkest_stage2:-})"

mount --move /dev /newroot/dev || halt "cannot move /dev"
umount /sys
umount /proc
exec switch_root /newroot /bin/bash "$orvkest_stage2"
