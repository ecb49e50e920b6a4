#!/usr/bin/env bash
# cmake --install puts every file where its tool looks under the prefix, and what it installs works
# from there: the programs run, man finds both compressed pages, the units start the installed
# program, the shells find the completions of both programs.
source "$(dirname "$0")/lib.sh"
: "${QUILBO_BUILD_DIR:?}" "${QUILBO_VERSION:?}"
prefix=$work/prefix
cmake --install "$QUILBO_BUILD_DIR" --prefix "$prefix" >"$work/install.log" || fail "cmake --install: $(cat "$work/install.log")"

(cd "$prefix" && find . -type f | sort) >"$work/files"
cat >"$work/want" <<'LIST'
./bin/quilbo-bot
./bin/quilbo-server
./lib/systemd/user/quilbo-bot-poll@.service
./lib/systemd/user/quilbo-bot-poll@.timer
./lib/systemd/user/quilbo-bot-watch@.service
./share/bash-completion/completions/quilbo-bot
./share/bash-completion/completions/quilbo-server
./share/doc/quilbo-bot/changelog.gz
./share/doc/quilbo-bot/copyright
./share/doc/quilbo-bot/examples/README.md
./share/doc/quilbo-bot/examples/answer-bot.py
./share/doc/quilbo-bot/examples/cron-poll.py
./share/doc/quilbo-bot/examples/pipe-reader.py
./share/fish/vendor_completions.d/quilbo-bot.fish
./share/fish/vendor_completions.d/quilbo-server.fish
./share/man/man1/quilbo-bot.1.gz
./share/man/man1/quilbo-server.1.gz
./share/zsh/vendor-completions/_quilbo-bot
./share/zsh/vendor-completions/_quilbo-server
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

[ "$("$prefix/bin/quilbo-bot" version)" = "quilbo-bot $QUILBO_VERSION" ] || fail "installed quilbo-bot version"
"$prefix/bin/quilbo-server" --help >"$work/help" || fail "installed quilbo-server --help"
grep -q -- "--listen" "$work/help" || fail "quilbo-server --help: $(cat "$work/help")"
# man finds the compressed pages beside the programs on PATH, as the README says; they are the
# pages the build made, compressed without name or time stamp.
for page in quilbo-bot quilbo-server; do
  got=$(env -u MANPATH PATH="$prefix/bin:$PATH" man -w "$page" 2>/dev/null) || true
  [ "$got" = "$prefix/share/man/man1/$page.1.gz" ] || fail "man does not find $page: '$got'"
  cmp -s <(gzip -9n -c "${QUILBO_BUILD_DIR:?}/man/$page.1") "$got" || fail "$page.1.gz is not gzip -9n of the built page"
  env -u MANPATH PATH="$prefix/bin:$PATH" MANWIDTH=100 man "$page" 2>/dev/null | grep -q "$page" ||
    fail "man $page shows nothing"
done
[ "$(zcat "$prefix/share/doc/quilbo-bot/changelog.gz")" = "$(cat "$src/packaging/changelog")" ] || fail "changelog.gz"
cmp -s "$src/packaging/copyright" "$prefix/share/doc/quilbo-bot/copyright" || fail "copyright"
# The units start the installed program by its full path; otherwise they are the source units.
for unit in quilbo-bot-watch@.service quilbo-bot-poll@.service quilbo-bot-poll@.timer; do
  diff -u <(sed "s|^ExecStart=quilbo-bot |ExecStart=$prefix/bin/quilbo-bot |" "$src/systemd/$unit") \
    "$prefix/lib/systemd/user/$unit" || fail "the installed $unit"
done
grep -q "^ExecStart=$prefix/bin/quilbo-bot watch " "$prefix/lib/systemd/user/quilbo-bot-watch@.service" ||
  fail "the watch unit does not start the installed program"
# bash-completion finds completions in XDG_DATA_DIRS/bash-completion/completions.
for program in quilbo-bot quilbo-server; do
  got=$(XDG_DATA_DIRS=$prefix/share bash --norc --noprofile -c '
    source "$1/bash-completion/completions/$2"; complete -p "$2"' _ "$prefix/share" "$program") ||
    fail "the installed bash completion of $program does not load"
  [[ $got == *" $program" ]] || fail "complete -p: $got"
done
fish --no-config -c "set fish_complete_path $prefix/share/fish/vendor_completions.d \$fish_complete_path
  complete -C'quilbo-bot recv --l'" >"$work/fish" 2>&1 || fail "fish: $(cat "$work/fish")"
grep -q '^--limit' "$work/fish" || fail "fish does not find the installed completion: $(cat "$work/fish")"
fish --no-config -c "set fish_complete_path $prefix/share/fish/vendor_completions.d \$fish_complete_path
  complete -C'quilbo-server --l'" >"$work/fish" 2>&1 || fail "fish: $(cat "$work/fish")"
grep -q '^--listen' "$work/fish" || fail "fish does not find the installed server completion: $(cat "$work/fish")"
ok=1
