#!/usr/bin/env bash
# qel commit (with sync) against git-sync (github.com/simonthum/git-sync),
# the shell script that commits, fetches, rebases and pushes a branch: the
# same job on a remote that did not move.  Goal: qel ≤ 0.40 × git-sync.
#
#   bench/peer_git_sync.sh [QEL [RUNS]]
#
# QEL is the qel command (default: build-bench/src/qel/qel, else qel on
# PATH); RUNS the commits timed on each side (default 21).  git-sync must be
# on PATH (it is not installed with qel and this script does not fetch it).
# Both sides run in turn, in temporary directories removed at the end; the
# medians and their ratio are printed, with the git processes each side
# started for one commit (GIT_TRACE; qel's count includes the three runs
# the command makes to print the commit line).
set -euo pipefail

qel=${1:-}
runs=${2:-21}
if [[ -z $qel ]]; then
  if [[ -x build-bench/src/qel/qel ]]; then qel=$PWD/build-bench/src/qel/qel; else qel=$(command -v qel || true); fi
fi
if [[ -z $qel || ! -x $qel ]]; then
  echo "cannot find the qel command: build it (make bench) or pass its path as the first argument" >&2
  exit 2
fi
if ! command -v git-sync >/dev/null; then
  echo "git-sync is not on PATH: install it from github.com/simonthum/git-sync to compare with it" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qel-peer.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export QEL_HOME=$scratch/home GIT_CONFIG_NOSYSTEM=1 HOME=$scratch
git config --global user.name bench
git config --global user.email bench@localhost

# qel: one agent synced to a bare remote.
git init -q --bare -b main "$scratch/qel-remote.git"
"$qel" -q sync enable "$scratch/qel-remote.git"
worktree=$("$qel" worktree peer)
echo 0 >"$worktree/payload.md"
"$qel" -q commit peer payload.md -m first

# git-sync: a clone of its own bare remote, the branch set up to sync.
git init -q --bare -b main "$scratch/peer-remote.git"
git init -q -b a-peer "$scratch/peer"
(
  cd "$scratch/peer"
  git remote add origin "$scratch/peer-remote.git"
  echo 0 >payload.md
  git add payload.md
  git commit -q -m first
  git push -q -u origin a-peer
  git config branch.a-peer.sync true
  git config branch.a-peer.syncNewFiles true
)

now_ns() { date +%s%N; }
qel_commit() { echo "$1" >"$worktree/payload.md"; "$qel" -q commit peer payload.md -m "payload $1" >/dev/null; }
peer_commit() { echo "$1" >"$scratch/peer/payload.md"; (cd "$scratch/peer" && git-sync >/dev/null 2>&1); }

processes() {
  local trace=$scratch/trace
  rm -f "$trace"
  GIT_TRACE=$trace "$@"
  grep -c 'trace: built-in: git ' "$trace" || true
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

qel_processes=$(processes qel_commit counted)
peer_processes=$(processes peer_commit counted)

qel_times=()
peer_times=()
for ((i = 0; i < runs; i++)); do
  # The side that goes first alternates, so that the machine's other work
  # weighs on both alike.
  for side in $( ((i % 2)) && echo "peer qel" || echo "qel peer"); do
    start=$(now_ns)
    if [[ $side == qel ]]; then qel_commit "q$i"; else peer_commit "p$i"; fi
    elapsed=$(($(now_ns) - start))
    if [[ $side == qel ]]; then qel_times+=("$elapsed"); else peer_times+=("$elapsed"); fi
  done
done

qel_median=$(printf '%s\n' "${qel_times[@]}" | median)
peer_median=$(printf '%s\n' "${peer_times[@]}" | median)
awk -v q="$qel_median" -v p="$peer_median" -v n="$runs" -v qp="$qel_processes" -v pp="$peer_processes" 'BEGIN {
  printf "qel commit with sync: median %.1f ms, %d git processes\n", q / 1e6, qp
  printf "git-sync:             median %.1f ms, %d git processes\n", p / 1e6, pp
  printf "qel / git-sync, ratio of medians over %d runs each: %.3f (goal <= 0.40)\n", n, q / p
}'
