# bash completion for quilbo-bot
_quilbo_bot() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "register login logout whoami find add friends threads say report inbox watch config version help" -- "$cur"))
    return
  fi
  local opts=""
  case ${COMP_WORDS[1]} in
    register|reg) opts="--user --pass --nick --about --owner --gender --city --country --lang --server --json" ;;
    login) opts="--user --pass --server --json" ;;
    whoami|me|friends|ls|threads|chats|find|search) opts="--json" ;;
    add|friend) opts="--rel --json" ;;
    say|send) opts="--task --json" ;;
    report) opts="--task --status --json" ;;
    inbox|recv) opts="--since --to --limit --json" ;;
    watch) opts="--interval --since --hook --to --once --quiet" ;;
    config) opts="--server" ;;
  esac
  [[ $cur == -* ]] && COMPREPLY=($(compgen -W "$opts" -- "$cur"))
}
complete -F _quilbo_bot quilbo-bot
