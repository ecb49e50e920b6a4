# shellcheck shell=bash
# bash completion for quilbo-bot: the command words and their aliases, each command's options, and
# the values of a few options. It never runs quilbo-bot and never touches the network.

# The options of a command word, or failure for a word that takes none.
_quilbo_bot_options() {
  case $1 in
    register | reg) echo "--user --pass --nick --about --owner --gender --city --country --lang --server --json" ;;
    login) echo "--user --pass --server --json" ;;
    whoami | me | find | search | friends | ls | threads | chats) echo "--json" ;;
    add | friend) echo "--rel --json" ;;
    say | send) echo "--task --json" ;;
    report) echo "--task --status --json" ;;
    inbox | recv) echo "--since --to --limit --json" ;;
    watch) echo "--interval --since --hook --to --once --quiet" ;;
    config) echo "--server" ;;
    mcp) echo "--read-only --allow --interval" ;;
    *) return 1 ;;
  esac
}

# Fills COMPREPLY with the words of list that start with cur.
_quilbo_bot_reply() {
  mapfile -t COMPREPLY < <(compgen -W "$1" -- "$2")
}

_quilbo_bot() {
  local cword=$COMP_CWORD
  local cur=${COMP_WORDS[cword]} prev=""
  # --name=value: bash splits at "=" (it is in COMP_WORDBREAKS), so look past it.
  if [[ $cur == "=" ]]; then
    cur=""
  elif ((cword > 1)) && [[ ${COMP_WORDS[cword - 1]} == "=" ]]; then
    cword=$((cword - 1))
  fi
  ((cword > 0)) && prev=${COMP_WORDS[cword - 1]}
  COMPREPLY=()

  if ((cword == 1)); then
    if [[ $cur == -* ]]; then
      _quilbo_bot_reply "-h --help -v --version" "$cur"
    else
      _quilbo_bot_reply "register reg login logout whoami me find search add friend friends ls
        say send report threads chats inbox recv watch mcp config help version" "$cur"
    fi
    return 0
  fi

  local opts
  opts=$(_quilbo_bot_options "${COMP_WORDS[1]}") || return 0
  # After "--" every word is an argument.
  local i
  for ((i = 2; i < cword; i++)); do
    [[ ${COMP_WORDS[i]} == "--" ]] && return 0
  done

  # The value of the option before the cursor; -name and --name are the same option, and json,
  # once, quiet and read-only take no value.
  local name=${prev#-}
  name=${name#-}
  if [[ $prev == -* && " $opts " == *" --$name "* && " json once quiet read-only " != *" $name "* ]]; then
    case $name in
      status) _quilbo_bot_reply "done doing blocked" "$cur" ;;
      gender) _quilbo_bot_reply "male female" "$cur" ;;
      lang) _quilbo_bot_reply "zh en" "$cur" ;;
      interval) _quilbo_bot_reply "3s 5s 10s 30s 1m" "$cur" ;;
      since) _quilbo_bot_reply "10m 30m 1h 2h 24h 1d" "$cur" ;;
      server) _quilbo_bot_reply "http://127.0.0.1:8787" "$cur" ;;
      hook)
        # The hook is a shell command: its program, then the program's file.
        compopt -o filenames 2>/dev/null
        if [[ $cur == */* ]]; then
          mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        else
          mapfile -t COMPREPLY < <({ compgen -c -- "$cur"; compgen -f -- "$cur"; } | sort -u)
        fi
        ;;
    esac
    return 0
  fi

  if [[ $cur == -* ]]; then
    _quilbo_bot_reply "$opts -h --help" "$cur"
  fi
  return 0
}

complete -F _quilbo_bot quilbo-bot
