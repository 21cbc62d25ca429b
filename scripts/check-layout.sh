#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks that includes and links point only downwards in the folder order
#   os < context < drive < vdisk < vault < local < cli, helper
#        context < image < vault
#                  drive, image < commands < local
#                                 commands < ui < app
# drive holds the read-only questions about the drive, image the image
# file's layout: the front ends' libraries (commands, ui, app) see those and
# nothing of the drive work (vdisk, vault, local). cli, helper and ui are
# side by side: none sees another, and nothing sees cli or helper.
# tests/ and bench/ may include anything. Prints every wrong line; exits 1 if
# there is one.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

# The folders each folder may include from and link to, itself included.
declare -A may=(
    [os]="os"
    [context]="os context"
    [drive]="os context drive"
    [image]="os context image"
    [vdisk]="os context drive vdisk"
    [vault]="os context drive image vdisk vault"
    [commands]="os context drive image commands"
    [local]="os context drive image vdisk vault commands local"
    [cli]="os context drive image vdisk vault commands local cli"
    [helper]="os context drive image vdisk vault commands local helper"
    [ui]="os context drive image commands ui"
    [app]="os context drive image commands ui app"
)
folders="os context drive image vdisk vault commands local cli helper ui app"
libs="os|context|drive|image|vdisk|vault|commands|local|ui|app"

allowed() { # allowed FROM TO
    case " ${may[$1]} " in *" $2 "*) return 0 ;; esac
    return 1
}

bad=0
checked=0
for from in $folders; do
    [ -d "$from" ] || { echo "missing folder $from/" >&2; bad=1; continue; }
    # #include "folder/...": the folder must be allowed; "../" leaves the
    # folder without saying where to.
    while IFS= read -r hit; do
        file=${hit%%:*}
        rest=${hit#*:}
        line=${rest%%:*}
        text=${rest#*:}
        target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")
        checked=$((checked + 1))
        case $target in
            ../*)
                echo "$file:$line: $target climbs out of $from/" >&2
                bad=1
                ;;
            */*)
                to=${target%%/*}
                if [ -n "${may[$to]:-}" ] && ! allowed "$from" "$to"; then
                    echo "$file:$line: $from/ must not include $target" >&2
                    bad=1
                fi
                ;;
        esac
    done < <(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' -r --include='*.cpp' --include='*.h' "$from" || true)
    # orvkest_<folder> in the folder's CMakeLists.txt: the library it defines
    # or one it may link.
    while IFS= read -r hit; do
        line=${hit%%:*}
        to=${hit#*:orvkest_}
        checked=$((checked + 1))
        if ! allowed "$from" "$to"; then
            echo "$from/CMakeLists.txt:$line: $from/ must not link orvkest_$to" >&2
            bad=1
        fi
    done < <(grep -noE "orvkest_($libs)\b" "$from/CMakeLists.txt" || true)
done

# Within the folders too, no two files lean on each other: a file (X.h with
# X.cpp) whose includes lead, through other files, back to itself is a
# circle. Prints each circle found.
circles=$(for from in $folders; do
    grep -HoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' -r --include='*.cpp' --include='*.h' "$from" || true
done | sed -E 's/:[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)"/ \1/' | awk '
    # "folder/File.cpp folder/Other.h" -> an edge between the files'"'"' stems.
    { from = $1; to = $2; sub(/\.(cpp|h)$/, "", from); sub(/\.(cpp|h)$/, "", to);
      if (from != to && to ~ /\//) { edge[from] = edge[from] " " to; nodes[from] = 1; nodes[to] = 1 } }
    function visit(n, path,    i, k, next_) {
        if (state[n] == 2) return
        if (state[n] == 1) { print "circle: " path; return }
        state[n] = 1
        k = split(edge[n], next_, " ")
        for (i = 1; i <= k; i++) visit(next_[i], path " -> " next_[i])
        state[n] = 2
    }
    END { for (n in nodes) visit(n, n) }')
if [ -n "$circles" ]; then
    echo "$circles" >&2
    bad=1
fi

if [ "$bad" -ne 0 ]; then
    echo "check-layout: includes or links point upwards or sideways, or files lean on each other (see above)." >&2
    exit 1
fi
echo "check-layout: $checked includes and links point downwards; no two files lean on each other."
