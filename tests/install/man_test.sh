#!/usr/bin/env bash
# The manual pages render without a single warning, in the default device and on a UTF-8
# terminal, name every command word and alias the program accepts, and give the version the
# programs print.
source "$(dirname "$0")/lib.sh"
pages=${QUILBO_BUILD_DIR:?}/man

for page in quilbo-bot.1 quilbo-server.1; do
  # .TH NAME SECTION DATE SOURCE MANUAL: the source is the program and its version.
  th=$(sed -n '1s/^\.TH [^"]* "[^"]*" "\([^"]*\)".*/\1/p' "$pages/$page")
  [ "$th" = "$("$QUILBO_BOT_BIN" version)" ] || fail "$page's .TH names '$th', quilbo-bot version '$("$QUILBO_BOT_BIN" version)'"
  [ "quilbo-server ${th#quilbo-bot }" = "$("$QUILBO_SERVER_BIN" --version)" ] ||
    fail "$page's .TH names '$th', quilbo-server --version '$("$QUILBO_SERVER_BIN" --version)'"
  for device in "" -Tutf8; do
    # shellcheck disable=SC2086 # the empty device is no argument
    groff -man -ww -z $device "$pages/$page" 2>"$work/warnings" || fail "groff failed on $page $device"
    [ ! -s "$work/warnings" ] || fail "$page $device: $(cat "$work/warnings")"
  done
done

# Every word of the command table in src/cli/main.cpp, as man renders it.
MANWIDTH=200 man -l "$pages/quilbo-bot.1" 2>/dev/null >"$work/quilbo-bot.txt" || fail "man quilbo-bot.1"
command_words >"$work/words"
[ "$(wc -l <"$work/words")" -ge 20 ] || fail "the command table gave only: $(cat "$work/words")"
mapfile -t words <"$work/words"
for word in "${words[@]}" QUILBO_BOT_CONFIG QUILBO_BOT_SERVER QUILBO_BOT_CURSOR \
  find_users add_friend list_friends send_message send_report list_threads read_messages \
  wait_for_messages --read-only --allow --interval \
  "MESSAGE LINE" "HOOK PROTOCOL" "MCP MODE" EXAMPLES "EXIT STATUS" ENVIRONMENT FILES "SEE ALSO"; do
  grep -qw -- "$word" "$work/quilbo-bot.txt" || fail "quilbo-bot(1) does not mention $word"
done
MANWIDTH=200 man -l "$pages/quilbo-server.1" 2>/dev/null >"$work/quilbo-server.txt" || fail "man quilbo-server.1"
for word in --listen --db --help --version 429 500 "4 MiB" SIGTERM; do
  grep -qw -- "$word" "$work/quilbo-server.txt" || fail "quilbo-server(1) does not mention $word"
done
ok=1
