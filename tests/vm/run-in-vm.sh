#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a command as root in a virtual machine that boots one of Debian's own
# kernels, so the drive code meets the loop driver, FUSE and ntfs3 of the
# kernels that people run:
#
#   run-in-vm.sh --kernel bookworm|bookworm-backports|trixie [--timeout S]
#                [--share DIR]... [--memory MIB] -- COMMAND [ARG]...
#
# The guest's root is the host's root, read-only over 9p under a writable
# layer of the guest's memory, with tmpfs for /run, /tmp, /var/tmp, /media and
# /mnt, so every program and library of the host is there. The source tree
# that holds this script and every --share DIR (the build tree) are shared
# read-write at their own paths.
# COMMAND runs in the current folder, with the ORVKEST_*, GTEST_* and
# sanitizer variables of the caller; its output comes back on standard output
# and its exit status is this script's.
#
# The guest (the kernel as an ELF file that QEMU boots directly, an initramfs
# of busybox and the 9p modules, the kernel's modules) is built from the
# Debian packages once per kernel package version and kept in
# $ORVKEST_VM_CACHE (/var/cache/orvkest-vm). The packages come from the
# mirror of the host's apt sources through apt state of the cache's own; the
# host's apt is left alone.
#
# Exits 77 and says why ("SKIP: ...") when this machine cannot run the guest
# (not root, no QEMU, the kernel cannot be fetched), 124 when the guest does
# not boot or the command does not end in time, 125 on other failures of the
# machine itself.
set -euo pipefail

here=$(dirname "$(readlink -f "$0")")
source_tree=$(readlink -f "$here/../..")
cache=${ORVKEST_VM_CACHE:-/var/cache/orvkest-vm}
boot_timeout=${ORVKEST_VM_BOOT_TIMEOUT:-120}
timeout=600 memory=3072 kernel=""
shares=("$source_tree")

usage() {
    { printf 'usage:'; sed -n '7,8s/^#//p' "$0"; } >&2
    exit 2
}
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "run-in-vm: $*" >&2; exit 125; }
note() { echo "run-in-vm: $*" >&2; }
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

while [ $# -gt 0 ]; do
    case $1 in
        --kernel) [ $# -ge 2 ] || usage; kernel=$2; shift 2 ;;
        --timeout) [ $# -ge 2 ] || usage; timeout=$2; shift 2 ;;
        --share) [ $# -ge 2 ] || usage; shares+=("$(readlink -f "$2")"); shift 2 ;;
        --memory) [ $# -ge 2 ] || usage; memory=$2; shift 2 ;;
        --) shift; break ;;
        *) usage ;;
    esac
done
[ $# -gt 0 ] || usage
case $kernel in
    bookworm | bookworm-backports | trixie) suite=$kernel ;;
    *) usage ;;
esac
[[ $timeout =~ ^[1-9][0-9]*$ && $memory =~ ^[1-9][0-9]*$ ]] || usage
for s in "${shares[@]}"; do
    [ -d "$s" ] || fail "$s is not a folder"
done
# The second stage's path goes on the kernel command line.
[[ $here != *[[:space:]]* ]] || fail "the source tree's path must not hold white space: $here"

[ "$(id -u)" -eq 0 ] || skip "needs root (the guest shares the host's root and runs QEMU's 9p server as root)"
command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64 (Debian package qemu-system-x86)"
for tool in busybox cpio dpkg-deb depmod modprobe xz zstd setpriv apt-get; do
    command -v "$tool" >/dev/null || skip "no $tool (scripts/deps.sh installs it)"
done
busybox_bin=$(command -v busybox)
file_is_static() { ! LC_ALL=C ldd "$1" >/dev/null 2>&1; }
file_is_static "$busybox_bin" || skip "$busybox_bin is not the static busybox (Debian package busybox-static)"

mkdir -p "$cache"
exec 8>"$cache/.lock"

# --- The kernel package: apt state of our own for the suite -----------------

# The mirror of the host's Debian sources (deb822 or one-line), else Debian's.
host_mirror() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk 'BEGIN { RS = ""; FS = "\n" }
            /(^|\n)Suites:[^\n]*(bookworm|trixie|bullseye|stable)([ \t\n]|$)/ &&
            !/Suites:[^\n]*-security/ {
                for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { split($i, u, /[ \t]+/); print u[2]; exit }
            }' "$f"
    done
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        awk '$1 == "deb" {
                i = 2
                if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
                if ($(i + 1) ~ /^(bookworm|trixie|bullseye|stable)$/) print $i
            }'
    return 0
}
mirror=${ORVKEST_VM_MIRROR:-$(host_mirror | head -n1)}
mirror=${mirror:-http://deb.debian.org/debian}

aptdir=$cache/apt/$suite
apt_opts=(
    -o "Dir::Etc::sourcelist=$aptdir/sources.list" -o Dir::Etc::sourceparts=-
    -o "Dir::State=$aptdir/state" -o "Dir::State::status=$aptdir/status"
    -o "Dir::Cache=$aptdir/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root
    -o Acquire::Retries=2 -o Acquire::http::Timeout=30
)
# The package lists, fetched again when older than a day. Returns 1 when
# there are none.
refresh_lists() {
    mkdir -p "$aptdir/state/lists/partial" "$aptdir/cache/archives/partial"
    : >"$aptdir/status"
    local line="deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main"
    local stamp=$aptdir/state/updated
    if [ "$(cat "$aptdir/sources.list" 2>/dev/null)" != "$line" ]; then
        echo "$line" >"$aptdir/sources.list"
        rm -f "$stamp"
    fi
    if [ -z "$(find "$stamp" -mmin -1440 2>/dev/null)" ]; then
        if timeout 300 apt-get "${apt_opts[@]}" -q --error-on=any update >"$aptdir/update.log" 2>&1; then
            touch "$stamp"
        else
            note "apt-get update for $suite failed (see $aptdir/update.log)"
        fi
    fi
    [ -e "$stamp" ]
}
# The package that linux-image-amd64 of the suite stands for, and its version.
kernel_package() {
    local pkg ver
    pkg=$(apt-cache "${apt_opts[@]}" show --no-all-versions linux-image-amd64 2>/dev/null |
        sed -n 's/^Depends: \(linux-image-[^ ,|]*\).*/\1/p' | head -n1)
    [ -n "$pkg" ] || return 1
    ver=$(apt-cache "${apt_opts[@]}" show --no-all-versions "$pkg" 2>/dev/null |
        sed -n 's/^Version: //p' | head -n1)
    [ -n "$ver" ] || return 1
    echo "$pkg $ver"
}

# --- Building the guest ----------------------------------------------------

# The ELF kernel inside a bzImage: its payload is the compressed vmlinux, found
# by the magic of its compressor and unpacked until something is an ELF file
# (trailing bytes after the stream make the unpacker complain; that is fine).
extract_vmlinux() { # BZIMAGE OUT
    local image=$1 out=$2 offset unpack
    local -A magic=(['\xfd7zXZ\x00']="xz -dcq" ['\x28\xb5\x2f\xfd']="zstd -dcq"
        ['\x1f\x8b\x08']="gzip -dcq" ['\x02\x21\x4c\x18']="lz4 -dcq")
    for m in "${!magic[@]}"; do
        unpack=${magic[$m]}
        command -v "${unpack%% *}" >/dev/null || continue
        for offset in $(LC_ALL=C grep -obUaP "$m" "$image" | cut -d: -f1 | head -n 8); do
            tail -c "+$((offset + 1))" "$image" | $unpack >"$out" 2>/dev/null || true
            [ "$(head -c4 "$out" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] && return 0
        done
    done
    return 1
}

# The initramfs: busybox, /init and the modules that the guest's root
# needs, uncompressed, in the order in which they load.
build_initramfs() { # GUEST_DIR KVER OUT
    local guest=$1 kver=$2 out=$3 tmp m path name
    tmp=$(mktemp -d "$cache/.initramfs.XXXXXX")
    mkdir -p "$tmp/bin" "$tmp/modules"
    cp "$busybox_bin" "$tmp/bin/busybox"
    install -m 0755 "$here/initramfs-init.sh" "$tmp/init"
    : >"$tmp/modules/order"
    for m in virtio_pci 9pnet_virtio 9p overlay; do
        modprobe -d "$guest/modules" -S "$kver" --show-depends "$m" >"$tmp/deps" ||
            { rm -rf "$tmp"; return 1; }
        while read -r kind path _; do
            [ "$kind" = insmod ] || continue
            name=$(basename "$path")
            name=${name%.xz}
            name=${name%.zst}
            grep -qxF "$name" "$tmp/modules/order" && continue
            case $path in
                *.xz) xz -dc "$path" >"$tmp/modules/$name" ;;
                *.zst) zstd -dcq "$path" >"$tmp/modules/$name" ;;
                *) cp "$path" "$tmp/modules/$name" ;;
            esac
            echo "$name" >>"$tmp/modules/order"
        done <"$tmp/deps"
    done
    (cd "$tmp" && rm -f deps && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$out.new" &&
        mv "$out.new" "$out"
    local ok=$?
    rm -rf "$tmp"
    return $ok
}

# Downloads PKG=VERSION and makes GUEST_DIR: vmlinux, modules/lib/modules/KVER
# (with depmod's tables), kver, and the stamp "ready" last.
build_guest() { # PKG VERSION GUEST_DIR
    local tmp rc=0
    tmp=$(mktemp -d "$cache/.build.XXXXXX")
    build_guest_in "$tmp" "$@" || rc=$?
    rm -rf "$tmp"
    return $rc
}
build_guest_in() { # TMP PKG VERSION GUEST_DIR
    local tmp=$1 pkg=$2 ver=$3 guest=$4 deb kver image mods
    (cd "$tmp" && timeout 900 apt-get "${apt_opts[@]}" -q download "$pkg=$ver" >download.log 2>&1) ||
        { cat "$tmp/download.log" >&2; return 2; }
    deb=$(ls "$tmp"/*.deb)
    dpkg-deb -x "$deb" "$tmp/root" || return 1
    image=$(ls "$tmp"/root/boot/vmlinuz-* | head -n1)
    kver=${image##*/vmlinuz-}
    for mods in "$tmp/root/lib/modules/$kver" "$tmp/root/usr/lib/modules/$kver" ""; do
        [ -d "$mods" ] && break
    done
    [ -n "$mods" ] || { note "$pkg has no modules for $kver"; return 1; }
    rm -rf "$guest"
    mkdir -p "$guest/modules/lib/modules"
    extract_vmlinux "$image" "$guest/vmlinux" || { note "no ELF kernel inside $image"; return 1; }
    mv "$mods" "$guest/modules/lib/modules/$kver"
    cp "$tmp/root/boot/config-$kver" "$guest/config" 2>/dev/null || true
    depmod -b "$guest/modules" "$kver" || return 1
    echo "$kver" >"$guest/kver"
    echo "$pkg $ver" >"$guest/package"
    touch "$guest/ready"
}

# Pick (and build when missing) the guest for the suite's kernel package.
# Without the package lists, the newest guest built before for the suite.
flock -w 1800 8 || fail "waited 30 minutes for $cache/.lock"
guest=""
if refresh_lists && read -r pkg ver < <(kernel_package); then
    guest=$cache/guests/$suite/${pkg}_$ver
    if [ ! -e "$guest/ready" ]; then
        started=$(date +%s.%N)
        note "building the $suite guest from $pkg $ver"
        rc=0
        build_guest "$pkg" "$ver" "$guest" || rc=$?
        if [ "$rc" -ne 0 ]; then
            rm -rf "$guest"
            [ "$rc" -eq 2 ] && skip "cannot download $pkg $ver from $mirror"
            fail "could not build the $suite guest"
        fi
        note "built the $suite guest in $(seconds_since "$started") s"
        # Guests of older packages of the suite are of no more use.
        for old in "$cache/guests/$suite"/*; do
            [ "$old" = "$guest" ] || rm -rf "$old"
        done
    fi
else
    guest=$(ls -dt "$cache/guests/$suite"/*/ready 2>/dev/null | head -n1 || true)
    [ -n "$guest" ] || skip "cannot fetch Debian's $suite kernel (package lists from $mirror)"
    guest=$(dirname "$guest")
    note "no package lists for $suite: using the guest built before, $(cat "$guest/package")"
fi
kver=$(cat "$guest/kver")
init_sum=$(sha256sum "$here/initramfs-init.sh" | cut -c1-12)
initrd=$guest/initrd-$init_sum.cpio
if [ ! -e "$initrd" ]; then
    rm -f "$guest"/initrd-*.cpio
    build_initramfs "$guest" "$kver" "$initrd" || fail "could not build the initramfs of $kver"
fi
flock -u 8

# --- Running it --------------------------------------------------------------

# One virtual machine at a time on this machine: the cores are shared.
exec 9>"$cache/.run-lock"
flock -w "$((timeout + boot_timeout))" 9 || fail "another virtual machine ran for too long"

# The exchange folder: the command, the guest's console and output, its exit
# status. Under the lock, whatever is there is left from a run that was killed.
rm -rf -- "$cache/runs"
mkdir -p "$cache/runs"
xchg=$(mktemp -d "$cache/runs/XXXXXX")
qemu_pid="" tail_pid=""
cleanup() {
    local status=$?
    set +e
    trap '' INT TERM HUP
    if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
        kill -TERM "$qemu_pid" 2>/dev/null
        timeout 10 tail --pid="$qemu_pid" -f /dev/null || kill -KILL "$qemu_pid" 2>/dev/null
    fi
    [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null
    rm -rf -- "$xchg"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

{
    printf 'kver=%q\nmodules=%q\nworkdir=%q\nshares=(' "$kver" "$guest/modules" "$PWD"
    printf '%q ' "${shares[@]}"
    printf ')\n'
} >"$xchg/config"
{
    echo "export HOME=/root LANG=${LANG:-C.UTF-8} TERM=dumb"
    while IFS='=' read -r name _; do
        case $name in
            ORVKEST_* | GTEST_* | ASAN_OPTIONS | UBSAN_OPTIONS | LSAN_OPTIONS)
                printf 'export %s=%q\n' "$name" "${!name}" ;;
        esac
    done < <(env)
    printf 'exec'
    printf ' %q' "$@"
    printf '\n'
} >"$xchg/command"
: >"$xchg/output"

# shellcheck disable=SC2054 # the commas belong to QEMU's options
qemu=(
    qemu-system-x86_64 -name orvkest-vm -accel tcg -machine pc -cpu max -smp 1 -m "$memory"
    -nodefaults -no-user-config -display none -no-reboot
    -kernel "$guest/vmlinux" -initrd "$initrd"
    -append "console=ttyS0 quiet loglevel=3 panic=-1 mitigations=off tsc=reliable no_timer_check orvkest_stage2=$here/guest-init.sh"
    -serial "file:$xchg/console" -serial "file:$xchg/output"
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap
    -virtfs "local,path=$xchg,mount_tag=orvkest_xchg,security_model=none"
)
for i in "${!shares[@]}"; do
    qemu+=(-virtfs "local,path=${shares[$i]},mount_tag=share$i,security_model=passthrough,multidevs=remap")
done

started=$(date +%s.%N)
# QEMU dies with this script, even when the script is killed outright.
setpriv --pdeathsig KILL "${qemu[@]}" </dev/null >"$xchg/qemu.log" 2>&1 &
qemu_pid=$!
tail -n +1 -s 0.2 -f --pid="$qemu_pid" "$xchg/output" &
tail_pid=$!

elapsed() { seconds_since "$started"; }
show_console() {
    echo "--- guest console (last 40 lines) ---" >&2
    tail -n 40 "$xchg/console" >&2
    if [ -s "$xchg/qemu.log" ]; then
        echo "--- qemu ---" >&2
        cat "$xchg/qemu.log" >&2
    fi
}

# Boot: until the second stage says it runs the command.
deadline=$(($(date +%s) + boot_timeout))
while [ ! -e "$xchg/booted" ]; do
    if ! kill -0 "$qemu_pid" 2>/dev/null; then
        show_console
        fail "the $suite guest ($kver) stopped before it ran the command"
    fi
    if [ "$(date +%s)" -ge "$deadline" ]; then
        show_console
        note "the $suite guest ($kver) did not boot in $boot_timeout s"
        exit 124
    fi
    sleep 0.1
done
note "$suite guest ($kver) ran the command $(elapsed) s after QEMU started"

# The command: until the guest powers off. A guest that hangs on the way
# down after the command ended gets 20 s, then QEMU is stopped.
deadline=$(($(date +%s) + timeout))
while kill -0 "$qemu_pid" 2>/dev/null; do
    if [ -e "$xchg/status" ]; then
        timeout 20 tail --pid="$qemu_pid" -f /dev/null ||
            note "the guest did not power off: stopping it"
        break
    fi
    if [ "$(date +%s)" -ge "$deadline" ]; then
        sleep 1 # the last output
        note "the command did not end in $timeout s: stopping the guest"
        exit 124
    fi
    sleep 0.2
done
if kill -0 "$qemu_pid" 2>/dev/null; then
    kill -KILL "$qemu_pid" 2>/dev/null || true
fi
# tail reads the rest of the output once QEMU is gone.
for _ in $(seq 50); do
    kill -0 "$tail_pid" 2>/dev/null || break
    sleep 0.1
done
kill "$tail_pid" 2>/dev/null || true
wait "$tail_pid" 2>/dev/null || true
tail_pid=""
if [ ! -e "$xchg/status" ]; then
    show_console
    fail "the guest stopped without the command's exit status"
fi
status=$(cat "$xchg/status")
note "$suite guest done in $(elapsed) s, exit status $status"
exit "$status"
