#!/usr/bin/env bash
# The store over a long life: one agent commits APPENDS times, each adding
# 10 KiB of text to a log (as a daemon.log grows), then REWRITES times, each
# changing 4 KiB of a 5 MiB file, all through `qel commit`.  Prints the
# store's size, the size one `git gc` gives a copy of it, their ratio, and
# what is left loose.  Goal: the store at most twice the gc'd size.
#   bench/store_growth.sh build-bench/src/qel/qel [APPENDS [REWRITES]]
# Needs python3 and git; works in a temporary home it removes at the end.
set -euo pipefail
qel=$(realpath "$1")
appends=${2:-1000}
rewrites=${3:-200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QEL_HOME="$work/home"
cd "$work"
worktree=$("$qel" worktree growth)
start=$(date +%s%N)
python3 - "$qel" "$worktree" "$appends" "$rewrites" <<'PY'
import os, random, subprocess, sys
qel, worktree, appends, rewrites = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(7)
def commit(name, message):
    subprocess.run([qel, "-q", "commit", "growth", name, "-m", message], check=True, stderr=subprocess.DEVNULL)
log = os.path.join(worktree, "daemon.log")
for i in range(appends):
    with open(log, "a") as out:
        out.write("".join(rng.choice("abcdefghij klmnop\n") for _ in range(10240)))
    commit("daemon.log", f"log {i}")
state = bytearray(rng.randbytes(5 << 20))
path = os.path.join(worktree, "state.bin")
for i in range(rewrites):
    for _ in range(4):
        at = rng.randrange(len(state) - 1024)
        state[at:at + 1024] = rng.randbytes(1024)
    with open(path, "wb") as out:
        out.write(state)
    commit("state.bin", f"state {i}")
PY
end=$(date +%s%N)
store="$QEL_HOME/psyches/tracked/seed"
cp -a "$store" "$work/gc-copy"
git -C "$work/gc-copy" gc -q
size=$(du -sk "$store" | cut -f1)
gc_size=$(du -sk "$work/gc-copy" | cut -f1)
loose=$(git -C "$store" count-objects -v | sed -n 's/^count: //p')
packs=$(git -C "$store" count-objects -v | sed -n 's/^packs: //p')
awk -v s="$size" -v g="$gc_size" -v l="$loose" -v p="$packs" -v t0="$start" -v t1="$end" \
  -v n="$((appends + rewrites))" 'BEGIN {
  t = (t1 - t0) / 1e9
  printf "store %.1f MiB, after git gc %.1f MiB, ratio %.2f (goal <= 2.00); %d loose objects, %d packs; %d commits in %.1f s (%.0f ms each)\n",
    s / 1024, g / 1024, s / g, l, p, n, t, 1000 * t / n }'
