#!/usr/bin/env bash
# The completions for bash, zsh and fish load without errors and complete command words, aliases,
# options and option values as a user at the prompt would see them.
source "$(dirname "$0")/lib.sh"
comp=$src/completions

# The command words and aliases of the table in main, and the words main answers itself; each
# command's description in the help text, for a word and its aliases alike.
command_words >"$work/words"
[ "$(wc -l <"$work/words")" -ge 20 ] || fail "the command table gave only: $(cat "$work/words")"
command_descriptions >"$work/descriptions" || fail "the help text describes no command"

# bash: the completion function called the way bash calls it, for a command line split into words.
cat >"$work/bash-complete" <<'SH'
source "$1"
shift
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
func=$(complete -p quilbo-bot | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
"$func" quilbo-bot "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
[ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
SH
bash_cases=(
  # the words typed (the last is the one being completed) | what is offered, sorted
  "re|recv reg register report"
  "f|find friend friends"
  "-|--help --version -h -v"
  "watch --|--help --hook --interval --once --quiet --since --to"
  "watch --once --q|--quiet"
  "recv --|--help --json --limit --since --to"
  "reg --l|--lang"
  "config --|--help --server"
  "m|mcp me"
  "mcp --|--allow --help --interval --read-only"
  "mcp --read-only --i|--interval"
  "mcp --interval |10s 1m 30s 3s 5s"
  "report --status |blocked doing done"
  "report --status = d|doing done"
  "register -gender |female male"
  "say -- bob --|"
  "logout --|"
  "send --task |"
)
for c in "${bash_cases[@]}"; do
  words=${c%%|*}
  want=${c#*|}
  read -ra argv <<<"$words"
  [[ $words == *" " ]] && argv+=("")
  got=$(bash --norc --noprofile "$work/bash-complete" "$comp/quilbo-bot.bash" quilbo-bot "${argv[@]}" 2>"$work/bash.err")
  [ ! -s "$work/bash.err" ] || fail "bash, '$words': $(cat "$work/bash.err")"
  [ "$got" = "${want:+$want }" ] || fail "bash, '$words': got '$got', want '$want'"
done
# Every word of the table, and nothing else, at the start of the line.
got=$(bash --norc --noprofile "$work/bash-complete" "$comp/quilbo-bot.bash" quilbo-bot "")
[ "$got" = "$(sort "$work/words" | tr '\n' ' ')" ] || fail "bash, the command words: got '$got'"
# The hook's program: commands and files.
touch "$work/answer-bot.py"
got=$(cd "$work" && bash --norc --noprofile "$work/bash-complete" "$comp/quilbo-bot.bash" quilbo-bot watch --hook answer-b)
[ "$got" = "answer-bot.py " ] || fail "bash, hook file: got '$got'"
if command -v shellcheck >/dev/null; then
  shellcheck "$comp/quilbo-bot.bash" || fail "shellcheck warns about the bash completion"
fi

# fish: complete -C prints what the prompt would offer, one candidate and its description a line.
fish_cases=(
  "re|recv reg register report"
  "watch --|--help --hook --interval --once --quiet --since --to"
  "inbox --|--help --json --limit --since --to"
  "mcp --|--allow --help --interval --read-only"
  "report --status |blocked doing done"
  "say -- bob --|"
)
# The command words with the help text's descriptions, exactly.
# shellcheck disable=SC2016 # fish expands $argv
fish --no-config -c 'source $argv[1]; complete -C"quilbo-bot "' "$comp/quilbo-bot.fish" | sort >"$work/fish-words" ||
  fail "fish, the command words"
diff -u <(sort "$work/descriptions") "$work/fish-words" || fail "fish, the command words and their descriptions"
for c in "${fish_cases[@]}"; do
  words=${c%%|*}
  want=${c#*|}
  # shellcheck disable=SC2016 # fish expands $argv
  got=$(fish --no-config -c 'source $argv[1]; complete -C"quilbo-bot $argv[2]"' "$comp/quilbo-bot.fish" "$words" 2>"$work/fish.err" |
    cut -f1 | sort | tr '\n' ' ')
  [ ! -s "$work/fish.err" ] || fail "fish, '$words': $(cat "$work/fish.err")"
  [ "$got" = "${want:+$want }" ] || fail "fish, '$words': got '$got', want '$want'"
done

# zsh: an interactive zsh on a pseudo-terminal, with the completion system, lists the choices.
mkdir -p "$work/zfunc"
cp "$comp/_quilbo-bot" "$work/zfunc/"
zsh -n "$comp/_quilbo-bot" || fail "zsh cannot parse _quilbo-bot"
cat >"$work/zsh-complete" <<'ZSH'
zmodload zsh/zpty || exit 3
typeset -F SECONDS
# Wide enough for the longest description on one line.
zpty z 'stty columns 200; TERM=vt100 PS1="%% " exec zsh -f -i'
# What the shell writes until pattern shows up, or seconds have passed, and then what follows it
# without a pause (the rest of the listing).
drain() {
  local l out="" end=$((SECONDS + $1))
  while ((SECONDS < end)) && [[ $out != *$2* ]]; do
    if zpty -r -t z l; then out+=$l; else sleep 0.1; fi
  done
  end=$((SECONDS + 0.3))
  while ((SECONDS < end)); do
    if zpty -r -t z l; then out+=$l; end=$((SECONDS + 0.3)); else sleep 0.05; fi
  done
  print -r -- "$out"
}
# Arguments: the completion folder, the command, the words typed after it, the text that ends the
# wait and the seconds to wait for it. A busy machine starts the shell late: its start is waited
# for before anything is typed, so that the tab reaches the line editor.
zpty -w z "fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -d $1/dump; LISTMAX=1000; print RE''ADY"
started=$(drain 60 $'\nREADY')
if [[ $started != *$'\nREADY'* ]]; then
  print -r -- "zsh did not start within 60 s: $started"
else
  zpty -wn z "$2 $3"$'\t'
  drain "$5" "$4"
fi
zpty -d z
ZSH
# What an interactive zsh shows for a tab after the command and the words: command, words, the
# text that ends the wait, the seconds to wait for it (30: a wait that returns once the text is
# there; a case that expects no choices waits its whole, short time).
zsh_tab() {
  zsh -f "$work/zsh-complete" "$work/zfunc" "$1" "$2" "$3" "${4:-30}" 2>&1 | tr -d '\000\r' |
    sed 's/\x1b\[[0-9;?]*[A-Za-z]//g'
}
# Every command's description as the help text words it, beside its word.
zsh_describes() {
  local out w d
  # The listing is sorted by word: it is whole once the last word's description is there.
  out=$(zsh_tab quilbo-bot "" "$(sort "$work/descriptions" | tail -1 | cut -f2)")
  while IFS=$'\t' read -r w d; do
    grep -qF -- "$d" <<<"$out" || fail "zsh does not describe $w as '$d': $out"
  done <"$work/descriptions"
}
zsh_describes
zsh_cases=(
  "re|recv register reg report"
  "watch --|--hook --interval --once --quiet --since --to"
  "mcp --|--allow --interval --read-only"
  "report --status |blocked doing done"
  "say -- bob --|"
)
for c in "${zsh_cases[@]}"; do
  words=${c%%|*}
  want=${c#*|}
  # The listing ends with the last word offered; without choices to wait for, 6 s are waited.
  if [ -n "$want" ]; then out=$(zsh_tab quilbo-bot "$words" "${want##* }"); else out=$(zsh_tab quilbo-bot "$words" "no choices" 6); fi
  ! grep -q "command not found\|parse error\|_arguments:" <<<"$out" || fail "zsh, '$words': $out"
  for w in $want; do
    grep -q -- "$w" <<<"$out" || fail "zsh, '$words': $w not offered in: $out"
  done
  if [ -z "$want" ]; then
    ! grep -q -- "--json\|--task" <<<"$out" || fail "zsh, '$words': options offered after --: $out"
  fi
done
# quilbo-server: its options, an address for --listen and files for --db, in all three shells.
mkdir -p "$work/files"
touch "$work/files/data.db"
cp "$comp/_quilbo-server" "$work/zfunc/"
zsh -n "$comp/_quilbo-server" || fail "zsh cannot parse _quilbo-server"
if command -v shellcheck >/dev/null; then
  shellcheck "$comp/quilbo-server.bash" || fail "shellcheck warns about the server's bash completion"
fi
server_cases=(
  # the words typed | what is offered, sorted | what zsh shows, when it differs
  "--|--db --help --listen --version"
  "--l|--listen"
  "--listen |127.0.0.1:0 127.0.0.1:8787|127.0.0.1:"  # zsh puts in the common part first
  "--db da|data.db"
  "--listen 127.0.0.1:0 --db da|data.db"
)
for c in "${server_cases[@]}"; do
  IFS='|' read -r words want zsh_want <<<"$c"
  zsh_want=${zsh_want:-$want}
  read -ra argv <<<"$words"
  [[ $words == *" " ]] && argv+=("")
  got=$(cd "$work/files" && sed 's/quilbo-bot/quilbo-server/g' "$work/bash-complete" | bash --norc --noprofile /dev/stdin \
    "$comp/quilbo-server.bash" quilbo-server "${argv[@]}" 2>"$work/bash.err")
  [ ! -s "$work/bash.err" ] || fail "bash, quilbo-server '$words': $(cat "$work/bash.err")"
  [ "$got" = "$want " ] || fail "bash, quilbo-server '$words': got '$got', want '$want'"
  # shellcheck disable=SC2016 # fish expands $argv
  got=$(cd "$work/files" && fish --no-config -c 'source $argv[1]; complete -C"quilbo-server $argv[2]"' \
    "$comp/quilbo-server.fish" "$words" 2>"$work/fish.err" | cut -f1 | sort | tr '\n' ' ')
  [ ! -s "$work/fish.err" ] || fail "fish, quilbo-server '$words': $(cat "$work/fish.err")"
  [ "$got" = "$want " ] || fail "fish, quilbo-server '$words': got '$got', want '$want'"
  out=$(cd "$work/files" && zsh_tab quilbo-server "$words" "${zsh_want##* }")
  ! grep -q "command not found\|parse error\|_arguments:" <<<"$out" || fail "zsh, quilbo-server '$words': $out"
  for w in $zsh_want; do
    grep -q -- "$w" <<<"$out" || fail "zsh, quilbo-server '$words': $w not offered in: $out"
  done
done
ok=1
