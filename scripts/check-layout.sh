#!/usr/bin/env bash
# Checks that includes and links point only downwards in the folder order
#   os < context < vdisk < vault < commands < local < cli
#                                            local < helper
#                                  commands < ui < app
# (cli, helper and ui are side by side: none sees another, and nothing sees
# cli or helper; local, the drive work in a root process, is not seen by ui
# or app).
# tests/ and bench/ may include anything. Prints every wrong line; exits 1 if
# there is one.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

# The folders each folder may include from and link to, itself included.
declare -A may=(
    [os]="os"
    [context]="os context"
    [vdisk]="os context vdisk"
    [vault]="os context vdisk vault"
    [commands]="os context vdisk vault commands"
    [local]="os context vdisk vault commands local"
    [cli]="os context vdisk vault commands local cli"
    [helper]="os context vdisk vault commands local helper"
    [ui]="os context vdisk vault commands ui"
    [app]="os context vdisk vault commands ui app"
)
folders="os context vdisk vault commands local cli helper ui app"
libs="os|context|vdisk|vault|commands|local|ui|app"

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

if [ "$bad" -ne 0 ]; then
    echo "check-layout: includes or links point upwards or sideways (see above)." >&2
    exit 1
fi
echo "check-layout: $checked includes and links point downwards."
