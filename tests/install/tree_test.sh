#!/usr/bin/env bash
# cmake --install puts every file where its tool looks under the prefix, and what it installs works
# from there: the programs run, man finds both pages, the shells find their completions.
source "$(dirname "$0")/lib.sh"
: "${QUILBO_BUILD_DIR:?}"
prefix=$work/prefix
cmake --install "$QUILBO_BUILD_DIR" --prefix "$prefix" >"$work/install.log" || fail "cmake --install: $(cat "$work/install.log")"

(cd "$prefix" && find . -type f | sort) >"$work/files"
cat >"$work/want" <<'LIST'
./bin/quilbo-bot
./bin/quilbo-server
./share/bash-completion/completions/quilbo-bot
./share/doc/quilbo-bot/examples/README.md
./share/doc/quilbo-bot/examples/answer-bot.py
./share/doc/quilbo-bot/examples/cron-poll.py
./share/doc/quilbo-bot/examples/pipe-reader.py
./share/doc/quilbo-bot/examples/quilbo-bot-poll@.service
./share/doc/quilbo-bot/examples/quilbo-bot-poll@.timer
./share/doc/quilbo-bot/examples/quilbo-bot-watch@.service
./share/fish/vendor_completions.d/quilbo-bot.fish
./share/man/man1/quilbo-bot.1
./share/man/man1/quilbo-server.1
./share/zsh/vendor-completions/_quilbo-bot
LIST
sort -o "$work/want" "$work/want"
diff -u "$work/want" "$work/files" || fail "the installed tree differs"

# Every example in the source tree is installed.
for f in "$src"/examples/*; do
  [ -f "$f" ] || continue
  [ -f "$prefix/share/doc/quilbo-bot/examples/$(basename "$f")" ] || fail "$(basename "$f") is not installed"
done
for f in bin/quilbo-bot bin/quilbo-server share/doc/quilbo-bot/examples/{answer-bot,cron-poll,pipe-reader}.py; do
  [ -x "$prefix/$f" ] || fail "$f is not executable"
done

[ "$("$prefix/bin/quilbo-bot" version)" = "quilbo-bot 1.1.0" ] || fail "installed quilbo-bot version"
"$prefix/bin/quilbo-server" --help >"$work/help" || fail "installed quilbo-server --help"
grep -q -- "--listen" "$work/help" || fail "quilbo-server --help: $(cat "$work/help")"
# man finds the pages beside the programs on PATH, as the README says.
for page in quilbo-bot quilbo-server; do
  got=$(env -u MANPATH PATH="$prefix/bin:$PATH" man -w "$page" 2>/dev/null) || true
  [ "$got" = "$prefix/share/man/man1/$page.1" ] || fail "man does not find $page: '$got'"
done
# bash-completion finds completions in XDG_DATA_DIRS/bash-completion/completions.
got=$(XDG_DATA_DIRS=$prefix/share bash --norc --noprofile -c '
  source "$1/bash-completion/completions/quilbo-bot"; complete -p quilbo-bot' _ "$prefix/share") ||
  fail "the installed bash completion does not load"
[[ $got == *" quilbo-bot" ]] || fail "complete -p: $got"
fish --no-config -c "set fish_complete_path $prefix/share/fish/vendor_completions.d \$fish_complete_path
  complete -C'quilbo-bot recv --l'" >"$work/fish" 2>&1 || fail "fish: $(cat "$work/fish")"
grep -q '^--limit' "$work/fish" || fail "fish does not find the installed completion: $(cat "$work/fish")"
ok=1
