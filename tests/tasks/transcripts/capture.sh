#!/bin/sh
# Records what unison prints in the situations tst_QRLFileSyncReport reads, by running the real
# unison on two local folders named like the sides ("local", "box") with the task's options.
# Usage: tests/tasks/transcripts/capture.sh (writes the .txt files next to this script).
set -eu
out=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
L="$work/local"
B="$work/box"

reset() {
    rm -rf "$L" "$B" "$HOME"
    mkdir -p "$L" "$B" "$HOME"
}
# One run as the task makes it (a plain sync, or a probe with "probe"); its output, with the
# temporary folder's name taken out, goes to $out/$1.txt.
run() {
    name=$1
    shift
    set -- "$L" "$B" -auto -batch -perms=0o777 -confirmbigdel=true -log=false -rsrc=false \
        -prefer "$B" -copyonconflict -nodeletion "$L" -nodeletion "$B" "$@"
    unison "$@" >"$work/out" 2>&1 || true
    sed "s#$work#/tmp/sync#g" "$work/out" >"$out/$name.txt"
}
quiet() {
    unison "$L" "$B" -auto -batch -log=false -rsrc=false -prefer "$B" >/dev/null 2>&1 || true
}

reset
echo here >"$L/one.txt"
mkdir -p "$B/docs/sub"
for i in 1 2 3; do echo "$i" >"$B/docs/f$i.md"; done
echo deep >"$B/docs/sub/deep.md"
run new-both-ways

echo local >"$L/one.txt"
echo box >"$B/one.txt"
run conflict

mkdir -p "$L/big"
for i in 1 2 3 4 5; do echo "$i" >"$L/big/f$i"; done
quiet
rm -rf "$L/big" "$B/docs"
run folders-deleted-on-both-sides

reset
mkdir -p "$L/keep" "$L/big" "$L/docs"
echo keep >"$L/keep/keep.txt"
for i in 1 2 3 4 5; do echo "$i" >"$L/big/f$i"; echo "$i" >"$L/docs/f$i.md"; done
quiet
run nothing-to-do
rm -rf "$L/big"
run folder-deleted-here
quiet
rm -rf "$B/docs"
run folder-deleted-on-box

reset
echo here >"$L/here-only.txt"
mkdir "$L/here-too"
echo here >"$L/here-too/file.txt"
echo box >"$B/box-only.txt"
echo 1 >"$L/both.txt"
echo 2 >"$B/both.txt"
run probe -nocreation "$L" -noupdate "$L" -nocreation "$B" -noupdate "$B"

reset
echo a >"$L/a.txt"
echo b >"$L/b.txt"
quiet
rm -f "$B"/*
run box-emptied

# A box that refuses the connection (nothing listens on port 1 of this computer).
reset
unison "$L" ssh://127.0.0.1:1/workspace -auto -batch -log=false \
    -sshargs "-o BatchMode=yes -o ConnectTimeout=5" >"$work/out" 2>&1 || true
sed "s#$work#/tmp/sync#g" "$work/out" >"$out/lost-connection.txt"
