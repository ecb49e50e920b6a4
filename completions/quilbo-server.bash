# shellcheck shell=bash
# bash completion for quilbo-server: its options, an address for --listen and files for --db. It
# never runs quilbo-server.

_quilbo_server() {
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
  case $prev in
    --listen)
      mapfile -t COMPREPLY < <(compgen -W "127.0.0.1:8787 127.0.0.1:0" -- "$cur")
      return 0
      ;;
    --db)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0
      ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "--listen --db --help -h --version" -- "$cur")
  fi
  return 0
}

complete -F _quilbo_server quilbo-server
