# bash completion for qel.  Installed as
# <prefix>/share/bash-completion/completions/qel; or: source qel.bash
_qel_agents() {
  local home="${QEL_HOME:-}"
  [[ -n "$home" && -d "$home/psyches/tracked/agents" ]] || return 0
  local dir
  for dir in "$home"/psyches/tracked/agents/*/; do
    [[ -d "$dir" ]] && basename "$dir"
  done
}

_qel() {
  local cur="${COMP_WORDS[COMP_CWORD]}"
  local commands="status sync commit worktree stash migrate log show diff remove help"
  local global="--home -q --quiet -h --help --version"
  local words=() i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${COMP_WORDS[i]}" in
      --home|--files-from) ((i++)) ;;
      -*) ;;
      *) words+=("${COMP_WORDS[i]}") ;;
    esac
  done
  if [[ "${COMP_WORDS[COMP_CWORD-1]}" == "--home" ]]; then
    COMPREPLY=($(compgen -d -- "$cur"))
    return
  fi
  if [[ "${COMP_WORDS[COMP_CWORD-1]}" == "--files-from" ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
    return
  fi
  local options="" candidates=""
  case "${words[0]:-}" in
    "") candidates="$commands"; options="$global" ;;
    status) options="--json --remote" ;;
    sync)
      case "${words[1]:-}" in
        "") candidates="enable disable retry now log set-url" ;;
        now) options="--all --force --json"; candidates="$(_qel_agents)" ;;
        log) options="--json"; candidates="$(_qel_agents)" ;;
      esac ;;
    commit) options="-m --message --files-from --null"; [[ ${#words[@]} -eq 1 ]] && candidates="$(_qel_agents)" ;;
    stash)
      case "${words[1]:-}" in
        "") candidates="list restore drop" ;;
        list) options="--json"; candidates="$(_qel_agents)" ;;
        restore|drop) candidates="$(_qel_agents)" ;;
      esac ;;
    log) options="-n --max-count --json"; candidates="$(_qel_agents)" ;;
    remove) options="--force --remote"; candidates="$(_qel_agents)" ;;
    worktree|show|diff) candidates="$(_qel_agents)" ;;
    help) candidates="$commands" ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$options -h --help" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$candidates" -- "$cur"))
    [[ "${words[0]:-}" == commit && ${#words[@]} -ge 2 ]] && COMPREPLY+=($(compgen -f -- "$cur"))
  fi
}
complete -F _qel qel
