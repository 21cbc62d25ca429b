#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package of a build, installed into a clean Debian root of a
# suite and removed again:
#
#   install_test.sh BUILD_DIR SUITE      SUITE: bookworm or trixie
#
# cpack -G DEB makes the package into a folder of the test's own. The bare
# root of the suite (tests/desktop/roots/bare-SUITE.list) is made once by
# tests/desktop/make-root.sh and kept in its cache; every run works on a
# fresh copy of it in memory, which goes at the end, so the cached root is
# never changed. In the copy, in mount and PID namespaces of the test's own:
# apt-get installs the package, taking its dependencies from the mirror;
# orvkest-cli and orvkest answer --version (with the package's version) and
# --help; apt-get removes the package, and none of the files it had
# installed is left but folders that other packages share, and dpkg keeps
# no record of it (apt-get purges it if it kept configuration files). The
# packages apt downloads are kept per suite beside the cached roots (apt
# checks them against the mirror's lists before using them).
#
# Exit status: 0 passed, 1 failed, 77 skipped (not root, no debootstrap, the
# mirror cannot be reached), with the reason on standard output.
set -euo pipefail

here=$(dirname "$(readlink -f "$0")")

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
say() { echo "install-test: $*"; }

# ---------------------------------------------------------------------------
# Inside the namespaces: copy the root, install, run, remove.
#   install_test.sh --in-root ROOT CACHED_ROOT LOCK DEB VERSION ARCHIVES
# ---------------------------------------------------------------------------
if [ "${1:-}" = --in-root ]; then
    root=$2 cached=$3 lock=$4 deb=$5 version=$6 archives=$7
    mounted=()
    undo_mounts() {
        local i
        for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
            umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}" || true
        done
    }
    trap undo_mounts EXIT
    mount_in_root() { # mount ARGS... TARGET
        mount "$@"
        mounted+=("${*: -1}")
    }
    # The copy lives in memory, in this mount namespace alone: it goes with
    # the namespace, and no package script writes to a disk.
    mount_in_root -t tmpfs -o size=4g,mode=0755 orvkest-install "$root"
    say "copying $cached"
    # Under make-root.sh's lock of that root, so that it is not being remade
    # meanwhile.
    (
        flock 9
        cp -a "$cached/." "$root/"
    ) 9>"$lock"
    rm -f "$root/.complete"

    mount_in_root -t proc proc "$root/proc"
    mount_in_root --rbind /dev "$root/dev"
    mount --make-rslave "$root/dev"
    mount_in_root --bind "$archives" "$root/var/cache/apt/archives"
    # The root's copy of the host's resolver settings, so that apt reaches
    # the mirror by name; the copy of the root goes after the run.
    rm -f "$root/etc/resolv.conf"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    # Package scripts start no services in the root.
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 0755 "$root/usr/sbin/policy-rc.d"

    log=$root/tmp/install-test.log
    in_root() {
        chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
            DEBIAN_FRONTEND=noninteractive "$@"
    }
    unreachable() {
        grep -qiE 'Temporary failure resolving|Could not resolve|Could not connect|Connection (failed|timed out|refused)|Unable to connect|Network is unreachable' "$log"
    }

    say "apt-get update in the root"
    if ! in_root apt-get update -q --error-on=any >"$log" 2>&1; then
        cat "$log"
        unreachable && skip "apt in the root cannot reach the mirror"
        fail "apt-get update in the root failed"
    fi

    name=$(basename "$deb")
    cp "$deb" "$root/tmp/$name"
    say "apt-get install -y ./$name"
    started=$(date +%s)
    set +e
    in_root sh -c 'cd /tmp && exec apt-get install -y -q "./$1"' sh "$name" >"$log" 2>&1
    status=$?
    set -e
    if [ "$status" -ne 0 ]; then
        cat "$log"
        unreachable && skip "apt in the root cannot reach the mirror"
        fail "apt-get install of $name exited $status"
    fi
    grep -E '^(Setting up|Unpacking) orvkest ' "$log" || true
    say "installed in $(($(date +%s) - started)) s, $(grep -c '^Setting up ' "$log") package(s) set up"
    installed=$(in_root dpkg-query -W -f '${db:Status-Abbrev}${Version}' orvkest 2>/dev/null || true)
    [ "$installed" = "ii $version" ] ||
        fail "after the install dpkg says '$installed' of orvkest, not 'ii $version'"

    # Which packages gave the Qt libraries of the Depends (in Debian 13 some
    # carry the t64 names and provide the old ones).
    say "Qt in the root: $(in_root dpkg-query -W -f '${db:Status-Abbrev}${Package} ${Version}\n' 'libqt6*' |
        awk '$1 == "ii" { printf "%s%s %s", sep, $2, $3; sep = ", " }')"

    listing=$(in_root dpkg -L orvkest | grep -v '^/\.$')
    [ -n "$listing" ] || fail "dpkg -L orvkest lists no files"
    say "the package installed $(printf '%s\n' "$listing" | wc -l) path(s)"

    # Every library the programs link is there, and every symbol binds.
    for program in /usr/bin/orvkest-cli /usr/bin/orvkest /usr/libexec/orvkest/orvkest-helper; do
        printf '%s\n' "$listing" | grep -qxF "$program" || fail "the package has no $program"
        missing=$(in_root ldd "$program" | grep 'not found' || true)
        [ -z "$missing" ] || fail "$program misses libraries in the root: $missing"
    done

    run_program() { # PROGRAM OPTION: prints its output, fails unless it exits 0
        local out status
        set +e
        out=$(in_root env LD_BIND_NOW=1 "$1" "$2" 2>&1 </dev/null)
        status=$?
        set -e
        printf '%s\n' "$out" | head -n 3 | sed "s|^|  $1 $2: |"
        [ "$(printf '%s\n' "$out" | wc -l)" -le 3 ] || echo "  $1 $2: ... ($(printf '%s\n' "$out" | wc -l) lines)"
        [ "$status" -eq 0 ] || fail "$1 $2 exited $status"
        [ -n "$out" ] || fail "$1 $2 printed nothing"
        output=$out
    }
    for program in orvkest-cli orvkest; do
        path=$(in_root sh -c 'command -v "$1"' sh "$program" || true)
        [ "$path" = "/usr/bin/$program" ] || fail "$program is not found on the root's PATH (found '$path')"
        run_program "$program" --version
        printf '%s\n' "$output" | head -n1 | grep -qF "$version" ||
            fail "$program --version does not name the package's version $version"
        run_program "$program" --help
        printf '%s\n' "$output" | grep -qF orvkest-cli || fail "$program --help does not mention orvkest-cli"
    done

    say "apt-get remove -y orvkest"
    set +e
    in_root apt-get remove -y -q orvkest >"$log" 2>&1
    status=$?
    set -e
    grep -E '^Removing orvkest ' "$log" || true
    if [ "$status" -ne 0 ]; then
        cat "$log"
        fail "apt-get remove orvkest exited $status"
    fi
    for program in orvkest-cli orvkest; do
        if in_root sh -c 'command -v "$1"' sh "$program" >/dev/null; then
            fail "$program is still on the root's PATH after the removal"
        fi
    done
    left=()
    shared=0
    while IFS= read -r path; do
        if [ -L "$root$path" ] || { [ -e "$root$path" ] && [ ! -d "$root$path" ]; }; then
            left+=("$path")
        elif [ -d "$root$path" ]; then
            # A folder stays when another package has files in it too.
            if in_root dpkg-query -S "$path" >/dev/null 2>&1; then
                shared=$((shared + 1))
            else
                left+=("$path/")
            fi
        fi
    done <<<"$listing"
    if [ "${#left[@]}" -gt 0 ]; then
        printf '  left: %s\n' "${left[@]}"
        fail "${#left[@]} path(s) of the package are left after the removal"
    fi
    say "no file of the package is left ($shared folder(s) shared with other packages stay)"

    # A package without configuration files is purged by its removal; one
    # whose configuration files stay is purged now.
    state=$(in_root dpkg-query -W -f '${db:Status-Abbrev}' orvkest 2>/dev/null || true)
    say "after the removal dpkg has orvkest as '${state:-unknown}'"
    if [ "${state:0:2}" = rc ]; then
        say "apt-get purge -y orvkest"
        set +e
        in_root apt-get purge -y -q orvkest >"$log" 2>&1
        status=$?
        set -e
        if [ "$status" -ne 0 ]; then
            cat "$log"
            fail "apt-get purge orvkest exited $status"
        fi
        state=$(in_root dpkg-query -W -f '${db:Status-Abbrev}' orvkest 2>/dev/null || true)
    fi
    case $state in
        "" | "un "* | "pn "*) ;;
        *) fail "dpkg still has orvkest as '$state'" ;;
    esac
    exit 0
fi

# ---------------------------------------------------------------------------
# Outside: the package, a fresh copy of the root, then the namespaces.
# ---------------------------------------------------------------------------
# shellcheck source-path=SCRIPTDIR source=make-deb.sh
. "$here/make-deb.sh"

[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR SUITE" >&2; exit 2; }
build_dir=$1 suite=$2
list_name=bare-$suite
[ -f "$here/../desktop/roots/$list_name.list" ] || fail "no root list tests/desktop/roots/$list_name.list"
[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot, apt-get in the root)"
for tool in debootstrap dpkg-deb unshare chroot flock; do
    command -v "$tool" >/dev/null 2>&1 || skip "no $tool (scripts/deps.sh installs it)"
done
find_cpack "$build_dir"

started=$(date +%s)
work=$(mktemp -d "${TMPDIR:-/tmp}/orvkest-install.XXXXXX")
cleanup() {
    # The root's mounts live in the namespaces of the run alone; a folder
    # still mounted here would be a mistake, and nothing is removed then.
    if grep -qF " $work/" /proc/self/mountinfo; then
        echo "install-test: $work still has mounts; left in place" >&2
        return
    fi
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

say "making the package"
mkdir "$work/deb"
make_deb "$build_dir" "$work/deb"
version=$(dpkg-deb --field "$deb" Version)
say "package $(basename "$deb"), version $version"
say "Depends: $(dpkg-deb --field "$deb" Depends)"

say "getting the $suite root (tests/desktop/make-root.sh $list_name)"
set +e
made=$(bash "$here/../desktop/make-root.sh" "$list_name")
status=$?
set -e
case $status in
    0) ;;
    77) echo "$made"; exit 77 ;;
    *) printf '%s\n' "$made"; fail "make-root.sh $list_name exited $status" ;;
esac
cached=$(printf '%s\n' "$made" | tail -n1)
[ -f "$cached/.complete" ] || fail "make-root.sh $list_name named '$cached', which is no complete root"
cache=$(dirname "$cached")
root=$work/root
mkdir "$root"
archives=$cache/apt-archives-$suite
mkdir -p "$archives/partial"

# One run of a suite at a time uses its package downloads.
set +e
flock "$archives.lock" unshare -m -p -f --propagation private \
    bash "$0" --in-root "$root" "$cached" "$cache/.lock-$list_name" "$deb" "$version" "$archives"
status=$?
set -e
case $status in
    0) say "passed in $(($(date +%s) - started)) s ($suite)" ;;
    77) exit 77 ;;
    *) echo "FAIL: the install test in $suite failed (status $status)"; exit 1 ;;
esac
