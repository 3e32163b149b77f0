#!/usr/bin/env bash
# Runs the user's walkthrough in the README as written: every ```sh block
# from "## First use" up to "## Where things live", one after the other in
# one shell, with a scratch HOME and the built qel first on PATH.  Each
# command must succeed.  Between blocks the script does only what the README
# tells the reader to have done (the bare remote), or what a block is about
# (a file the sync puts aside, before the stash block).  At the end it checks
# that the second machine went on with the first one's agent.
#   readme_walkthrough.sh QEL_DIR README
set -euo pipefail

qel_dir=${1:?usage: readme_walkthrough.sh QEL_DIR README}
readme=${2:?usage: readme_walkthrough.sh QEL_DIR README}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch"
export PATH="$qel_dir:$PATH"
unset QEL_HOME XDG_DATA_HOME

blocks=()
block=""
in_walkthrough=0
in_block=0
while IFS= read -r line; do
  case "$line" in
    "## First use"*) in_walkthrough=1 ;;
    "## Where things live"*) in_walkthrough=0 ;;
  esac
  if ((in_block)); then
    if [[ "$line" == '```' ]]; then
      blocks+=("$block")
      in_block=0
    else
      block+="$line"$'\n'
    fi
  elif ((in_walkthrough)) && [[ "$line" == '```sh' ]]; then
    block=""
    in_block=1
  fi
done <"$readme"
((${#blocks[@]} >= 5)) || { echo "walkthrough: only ${#blocks[@]} sh blocks found in $readme" >&2; exit 1; }

# The first block's comment: the remote is a bare repository.
git init -q --bare "$HOME/agents.git"

for i in "${!blocks[@]}"; do
  if [[ "${blocks[$i]}" == *"qel stash restore"* ]]; then
    # Something for the stash: a stray file, put aside by the next synced commit.
    w="$(qel worktree quill)"
    echo "draft" >"$w/draft.md"
    echo "later" >>"$w/notes.md"
    qel commit quill notes.md -m "later notes" >/dev/null
  fi
  echo "== block $((i + 1))"
  printf '%s' "${blocks[$i]}"
  echo "--"
  eval "${blocks[$i]}"
done
# The second machine went on from the first one's commit of wren: the
# remote's a-wren has both, one on top of the other, and now lists the
# worktree as there.
if [[ "${blocks[*]}" == *"qel status --remote"* ]]; then
  subjects=$(git -C "$HOME/agents.git" log -2 --format=%s a-wren)
  [[ "$subjects" == $'wren goes on\nwren\'s plan' ]] || { echo "walkthrough: a-wren holds: $subjects" >&2; exit 1; }
  qel status --remote | grep -q '^wren .* here ' || { echo "walkthrough: wren not listed as here" >&2; exit 1; }
fi
echo "== walkthrough: ${#blocks[@]} blocks ran"
