#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Gives the user who runs it the program's menu entry and icons, as an
# installed program has them, with the entry starting BUILD_DIR's program:
# the desktop portal knows a program by its entry (and takes only an entry
# whose program is there), and shows its icon.
#
#   install-menu-entry.sh BUILD_DIR SOURCE_DIR
set -eu
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR SOURCE_DIR" >&2; exit 2; }
build=$1 src=$2
share=${XDG_DATA_HOME:-$HOME/.local/share}
mkdir -p "$share/applications"
sed "s|^Exec=.*|Exec=$build/app/orvkest|" "$src/res/org.orvkest.OrvKest.desktop" >"$share/applications/org.orvkest.OrvKest.desktop"
for icon in "$src"/res/icons/*/orvkest.png; do
    size=$(basename "$(dirname "$icon")")
    install -D -m 0644 "$icon" "$share/icons/hicolor/$size/apps/orvkest.png"
done
