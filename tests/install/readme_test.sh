#!/usr/bin/env bash
# The README's first five minutes, run as written against quilbo-server on a free port: the owner
# registered first, the bot registered, befriended, speaking, and answering through the example
# hook. Only the address, the owner's file and the endless watch (made one poll) are changed.
source "$(dirname "$0")/lib.sh"
start_server

# The walk is the block after the one that starts the server in that section.
python3 - "$src/README.md" >"$work/walk.sh" <<'PY' || fail "no walk in the README"
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
section = text.split("## A bot's first five minutes", 1)[1].split("\n## ", 1)[0]
blocks = re.findall(r"```sh\n(.*?)```", section, re.S)
assert len(blocks) == 2 and blocks[0].startswith("quilbo-server"), blocks
print(blocks[1], end="")
PY
grep -q 'http://127.0.0.1:8787' "$work/walk.sh" || fail "the walk names no local server"
grep -q '^quilbo-bot watch ' "$work/walk.sh" || fail "the walk ends without watch"
sed -i -e "s|http://127.0.0.1:8787|$url|g" -e "s|/tmp/quilbo-first-owner.json|$work/owner.json|g" \
  -e 's|^quilbo-bot watch \(.*\)$|sleep 1.1; timeout 60 quilbo-bot watch \1 --once|' "$work/walk.sh"

(cd "$src" && bash -euo pipefail "$work/walk.sh") >"$work/walk.out" 2>"$work/walk.err" ||
  fail "the walk failed: $(cat "$work/walk.out" "$work/walk.err")"
grep -q '"content":"在吗"' "$work/walk.out" || fail "watch printed no message: $(cat "$work/walk.out")"
! grep -q '^×' "$work/walk.err" || fail "watch complained: $(cat "$work/walk.err")"
wait_for 10 has_content owner mybot "收到：在吗" || fail "the bot did not answer the owner"
[ "$(count_content owner mybot "主人，今天有三个新 issue")" -eq 1 ] || fail "the owner did not get the bot's message"
# The bot's configuration is the default one, and it names the local server.
grep -q "\"server\": \"$url\"" "$HOME/.config/quilbo-bot/config.json" || fail "config: $(cat "$HOME/.config/quilbo-bot/config.json")"
ok=1
