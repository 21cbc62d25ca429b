#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The user's part of cli_pkexec_test.sh: runs as the test user, every
# orvkest-cli drive command through pkexec. Prints "ok: ..." or "FAILED: ...";
# exits with the number of failures.
#   cli_pkexec_user.sh ORVKEST_CLI VAULT_FOLDER DRIVE
set -uo pipefail
cli=$1 vault=$2 drive=$3
failures=0
ok() { echo "ok: $*"; }
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
mounted() { findmnt -rn --mountpoint "$drive" >/dev/null 2>&1; }
[ "$(id -u)" -ne 0 ] || { fail "runs as root"; exit 1; }

out=$("$cli" open "$vault" --size 1 --yes </dev/null)
rc=$?
[ $rc -eq 0 ] && [ "$out" = "$drive" ] && mounted && ok "created and opened through pkexec" ||
    fail "open --size 1 --yes: rc=$rc out=[$out]"

echo "written by the user" >"$drive/note.txt" && ok "the user writes in the vault" || fail "cannot write in $drive"
state=$("$cli" status | sed -n 's/^state: //p')
[ "$state" = open ] && ok "status says open" || fail "status says [$state]"

"$cli" close && ! mounted && ok "closed" || fail "close"
state=$("$cli" status | sed -n 's/^state: //p')
[ "$state" = closed ] && ok "status says closed" || fail "status after close says [$state]"

printf 'wrong\n' | "$cli" open "$vault" --password-stdin >/dev/null 2>&1
[ $? -eq 1 ] && ! mounted && ok "a wrong password is refused" || fail "a wrong password opened the vault"
printf '580417\n' | "$cli" open "$vault" --password-stdin >/dev/null && mounted &&
    [ "$(cat "$drive/note.txt")" = "written by the user" ] && ok "reopened, the file is there" || fail "reopen"

tail -f "$drive/note.txt" >/dev/null 2>&1 &
holder=$!
for _ in $(seq 100); do
    [ "$(readlink /proc/$holder/fd/* 2>/dev/null | grep -c "$drive")" -gt 0 ] && break
    sleep 0.05
done
err=$("$cli" close 2>&1 >/dev/null)
rc=$?
[ $rc -eq 1 ] && mounted && [[ $err == *tail* ]] && ok "a busy close names tail and cuts nothing off" ||
    fail "busy close: rc=$rc [$err]"

# Asked to quit, tail ends; a program that ignores SIGTERM keeps the vault
# open and is named again, and nothing is killed.
(cd "$drive" && trap '' TERM && exec sleep 600) &
stubborn=$!
for _ in $(seq 100); do
    [ "$(cat /proc/$stubborn/comm 2>/dev/null)" = sleep ] && [ "$(readlink /proc/$stubborn/cwd)" = "$drive" ] && break
    sleep 0.05
done
err=$("$cli" close --ask-programs-to-quit 2>&1 >/dev/null)
rc=$?
wait "$holder" 2>/dev/null
tail_status=$?
after=${err#*正在请这些程序退出}
[ $rc -eq 1 ] && mounted && [ $tail_status -eq 143 ] && [ "$after" != "$err" ] && [[ $after == *sleep* ]] &&
    [[ $after != *tail* ]] && kill -0 "$stubborn" 2>/dev/null &&
    ok "asked to quit: tail ended, sleep ignored it and is named again, the vault stays open" ||
    fail "close --ask-programs-to-quit with a stubborn program: rc=$rc tail=$tail_status [$err]"
kill -KILL "$stubborn"; wait "$stubborn" 2>/dev/null

tail -f "$drive/note.txt" >/dev/null 2>&1 &
holder=$!
for _ in $(seq 100); do
    [ "$(readlink /proc/$holder/fd/* 2>/dev/null | grep -c "$drive")" -gt 0 ] && break
    sleep 0.05
done
"$cli" close --ask-programs-to-quit 2>/dev/null
rc=$?
wait "$holder" 2>/dev/null
tail_status=$?
[ $rc -eq 0 ] && ! mounted && [ $tail_status -eq 143 ] && ok "asked to quit, tail ended and the vault closed" ||
    fail "close --ask-programs-to-quit: rc=$rc tail=$tail_status"
printf '580417\n' | "$cli" open "$vault" --password-stdin >/dev/null && mounted && ok "reopened after the close" ||
    fail "reopen after the close"

printf '580417\nuserpw1\nuserpw1\n' | "$cli" passwd --password-stdin >/dev/null 2>&1 && ok "password changed" ||
    fail "passwd"
"$cli" close && ! mounted && ok "closed again" || fail "second close"
printf '580417\n' | "$cli" open "$vault" --password-stdin >/dev/null 2>&1
[ $? -eq 1 ] && ok "the old password no longer opens" || fail "the old password opened"
printf 'userpw1\n' | "$cli" open "$vault" --password-stdin >/dev/null && mounted && ok "the new one does" ||
    fail "the new password"
"$cli" close && ! mounted && ok "closed at the end" || fail "last close"
exit "$failures"
