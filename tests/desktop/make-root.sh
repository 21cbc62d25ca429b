#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes (once) a Debian root with a real desktop shell for the desktop tier
# and prints the folder that holds it:
#
#   make-root.sh NAME      NAME is a list in roots/ (gnome48, gnome43, plasma6)
#
# The list names the suite on its first line ("suite trixie") and the
# packages after it. The root is made with debootstrap from the mirror of the
# host's apt sources, then the packages are installed in it. It is kept as a
# tarball in $ORVKEST_DESKTOP_CACHE (/var/cache/orvkest-desktop), keyed by the
# list's contents, and unpacked next to it; a changed list makes a new one,
# and older ones of the same NAME are removed.
#
# Exits 77 and says why ("SKIP: ...") when the root cannot be made here (not
# root, no debootstrap, the mirror cannot be reached), 1 on other failures.
set -euo pipefail

here=$(dirname "$(readlink -f "$0")")
cache=${ORVKEST_DESKTOP_CACHE:-/var/cache/orvkest-desktop}
# Bump when the way a root is made changes, so that cached roots are remade.
recipe=1

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "make-root: $*" >&2; exit 1; }
note() { echo "make-root: $*" >&2; }

[ $# -eq 1 ] || { echo "usage: $0 NAME" >&2; exit 2; }
name=$1
list=$here/roots/$name.list
[ -f "$list" ] || fail "no package list $list"
[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot)"
for tool in debootstrap unshare chroot tar zstd sha256sum; do
    command -v "$tool" >/dev/null || skip "no $tool (scripts/deps.sh installs it)"
done

suite=$(awk '$1 == "suite" { print $2; exit }' "$list")
[ -n "$suite" ] || fail "$list names no suite"
packages=$(sed -e 's/#.*//' "$list" | awk '$1 != "suite"' | tr -s ' \n' '  ')
key=$( { echo "recipe $recipe"; cat "$list"; } | sha256sum | cut -c1-16)
root=$cache/$name-$key
tarball=$root.tar.zst

mkdir -p "$cache"
exec 9>"$cache/.lock-$name"
flock 9

if [ -f "$root/.complete" ]; then
    echo "$root"
    exit 0
fi

# The Debian mirror the host's apt uses (deb822 or one-line sources).
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    grep -oE '^(URIs:|deb) +https?://[^ ]+/debian/?( |$)' | awk '{ print $2 }' | head -n1 || true)
mirror=${mirror:-http://deb.debian.org/debian}

rm -rf "$root" "$root.tmp"
if [ ! -f "$tarball" ]; then
    started=$(date +%s)
    note "making the $name root ($suite) from $mirror; this takes a few minutes once"
    tmp=$root.tmp
    mkdir -p "$tmp"
    if ! debootstrap --variant=minbase --include=ca-certificates "$suite" "$tmp" "$mirror" \
        >"$cache/$name.debootstrap.log" 2>&1; then
        grep -qiE 'Failed getting release|Temporary failure|Could not resolve|Connection' "$cache/$name.debootstrap.log" &&
            { rm -rf "$tmp"; skip "debootstrap could not reach $mirror (see $cache/$name.debootstrap.log)"; }
        rm -rf "$tmp"
        fail "debootstrap $suite failed; see $cache/$name.debootstrap.log"
    fi
    printf 'deb %s %s main\n' "$mirror" "$suite" >"$tmp/etc/apt/sources.list"
    # Services are started by the tests, never by the package scripts.
    printf '#!/bin/sh\nexit 101\n' >"$tmp/usr/sbin/policy-rc.d"
    chmod 0755 "$tmp/usr/sbin/policy-rc.d"
    # apt inside the root needs /proc and /dev; a private mount namespace
    # keeps those mounts away from the host.
    # shellcheck disable=SC2086
    if ! unshare -m --propagation private sh -c '
        root=$1; shift
        mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && mount -t sysfs sys "$root/sys" &&
        chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
        chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" &&
        chroot "$root" apt-get clean' sh "$tmp" $packages >"$cache/$name.install.log" 2>&1; then
        rm -rf "$tmp"
        fail "installing the packages of $name failed; see $cache/$name.install.log"
    fi
    rm -f "$tmp/usr/sbin/policy-rc.d"
    tar -C "$tmp" --numeric-owner --xattrs -cf - . | zstd -q -T0 -3 -o "$tarball.part"
    mv "$tarball.part" "$tarball"
    mv "$tmp" "$root"
    note "$name root made in $(( $(date +%s) - started )) s, $(du -sh "$root" | cut -f1)"
else
    mkdir -p "$root.tmp"
    zstd -q -dc "$tarball" | tar -C "$root.tmp" --numeric-owner --xattrs -xf -
    mv "$root.tmp" "$root"
fi
touch "$root/.complete"
# Older roots of the same name go.
for old in "$cache/$name"-*; do
    case $old in "$root" | "$tarball") ;; *.log) ;; *) rm -rf "$old" ;; esac
done
echo "$root"
