#!/usr/bin/env bash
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
kill "$holder"; wait "$holder" 2>/dev/null

printf '580417\nuserpw1\nuserpw1\n' | "$cli" passwd --password-stdin >/dev/null 2>&1 && ok "password changed" ||
    fail "passwd"
"$cli" close && ! mounted && ok "closed again" || fail "second close"
printf '580417\n' | "$cli" open "$vault" --password-stdin >/dev/null 2>&1
[ $? -eq 1 ] && ok "the old password no longer opens" || fail "the old password opened"
printf 'userpw1\n' | "$cli" open "$vault" --password-stdin >/dev/null && mounted && ok "the new one does" ||
    fail "the new password"
"$cli" close && ! mounted && ok "closed at the end" || fail "last close"
exit "$failures"
