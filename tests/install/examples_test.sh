#!/usr/bin/env bash
# The example bots, run as their comments say against quilbo-server: each answers a person, none
# answers a bot or a report, two of them running together stay quiet with each other, and the cron
# script sees every message once across runs and keeps its cursor file whole.
source "$(dirname "$0")/lib.sh"
ex=$src/examples
start_server

human tavrin
for b in alice_bot bob_bot carol_bot; do bot "$b"; done
as alice_bot add bob_bot >/dev/null

# Starts watch for an account in the background; its lines go to $work/<account>.lines.
watch_bg() {
  local who=$1
  shift
  QUILBO_BOT_CONFIG=$work/$who.json QUILBO_BOT_SERVER=$url \
    quilbo-bot watch --interval 200ms --quiet "$@" >"$work/$who.lines" 2>"$work/$who.err" &
  pids+=($!)
}

# answer-bot.py as a hook, and pipe-reader.py reading watch's standard output through a pipe.
watch_bg alice_bot --hook "python3 $ex/answer-bot.py"
mkfifo "$work/bob.pipe"
QUILBO_BOT_CONFIG=$work/bob_bot.json QUILBO_BOT_SERVER=$url \
  quilbo-bot watch --interval 200ms --quiet >"$work/bob.pipe" 2>"$work/bob_bot.err" &
pids+=($!)
QUILBO_BOT_CONFIG=$work/bob_bot.json python3 "$ex/pipe-reader.py" <"$work/bob.pipe" >"$work/bob.read" 2>"$work/bob.reader.err" &
pids+=($!)
wait_for 30 watches_started 2 || fail "the watches did not start: $(cat "$work"/*.err)"

# A bot writes to a bot, a person reports: neither is answered. Then the person writes, with text
# that starts with "-" (sent after "--") and, to bob, with a terminal escape.
as alice_bot say bob_bot "ping from a bot" >/dev/null
as tavrin report --task check alice_bot "a report" >/dev/null
as tavrin say -- alice_bot "-5 度" >/dev/null
as tavrin say bob_bot $'hello \e[31mred\e[0m bob' >/dev/null
as tavrin say bob_bot "again" >/dev/null

wait_for 40 has_content tavrin alice_bot "收到：-5 度" || fail "answer-bot.py did not answer: $(cat "$work/alice_bot.err")"
wait_for 40 has_content tavrin bob_bot "这是你的第 2 条消息，收到。" ||
  fail "pipe-reader.py did not answer: $(cat "$work/bob_bot.err" "$work/bob.reader.err")"
# Time for any answer to an answer to come back round.
sleep 2

[ "$(received tavrin alice_bot | wc -l)" -eq 1 ] || fail "alice_bot answered more than the person's one message"
[ "$(count_content tavrin bob_bot "这是你的第 1 条消息，收到。")" -eq 1 ] || fail "bob_bot's first answer"
[ "$(received tavrin bob_bot | wc -l)" -eq 2 ] || fail "bob_bot answered more than the person's two messages"
[ "$(received alice_bot bob_bot | wc -l)" -eq 0 ] || fail "bob_bot answered a bot"
[ "$(received bob_bot alice_bot | wc -l)" -eq 1 ] || fail "alice_bot wrote more than once to bob_bot"
# watch printed every message; the reader printed each as one safe line.
[ "$(wc -l <"$work/alice_bot.lines")" -eq 2 ] || fail "alice_bot's watch lines: $(cat "$work/alice_bot.lines")"
grep -q '^@alice_bot \[bot\] say: ping from a bot$' "$work/bob.read" || fail "reader: $(cat "$work/bob.read")"
grep -q '^@tavrin say: hello �\[31mred�\[0m bob$' "$work/bob.read" || fail "reader: $(cat -v "$work/bob.read")"
! grep -q $'\e' "$work/bob.read" || fail "an escape reached the reader's output"

# cron-poll.py: three runs with messages in between; each message is answered once.
cursor=$work/state/carol.since
# A run, then the second it answered in is left to pass, so that the answers can be read back.
cron() {
  QUILBO_BOT_CONFIG=$work/carol_bot.json QUILBO_BOT_SERVER=$url timeout 60 python3 "$ex/cron-poll.py" "$cursor"
  sleep 1.1
}
# The service hands a message out once its second is over.
as tavrin say carol_bot "one" >/dev/null
sleep 1.1
cron || fail "first cron run"
[ "$(count_content tavrin carol_bot "收到（定时）：one")" -eq 1 ] || fail "first cron run did not answer one"
stored=$(cat "$cursor")
[[ $stored =~ ^[0-9]+$ ]] || fail "cursor file holds '$stored'"
[ "$(stat -c %a "$cursor")" = 600 ] || fail "cursor file mode $(stat -c %a "$cursor")"
[ ! -e "$cursor.tmp" ] || fail "the temporary cursor file was left behind"
cron || fail "second cron run"
as tavrin say carol_bot "two" >/dev/null
as tavrin report --task t carol_bot "a report" >/dev/null
sleep 1.1
cron || fail "third cron run"
[ "$(count_content tavrin carol_bot "收到（定时）：one")" -eq 1 ] || fail "one was answered again"
[ "$(count_content tavrin carol_bot "收到（定时）：two")" -eq 1 ] || fail "two was not answered once"
[ "$(received tavrin carol_bot | wc -l)" -eq 2 ] || fail "cron-poll.py answered a report"
[ "$(cat "$cursor")" -ge "$stored" ] || fail "the cursor went back"
# A file that holds no number is reported and replaced by the next store.
echo garbage >"$cursor"
cron 2>"$work/cron.err" || fail "cron run after garbage"
grep -q "holds no number" "$work/cron.err" || fail "garbage not reported: $(cat "$work/cron.err")"
[[ $(cat "$cursor") =~ ^[0-9]+$ ]] || fail "garbage not replaced"
# A service that cannot be reached leaves the cursor as it was, and the run fails.
before=$(cat "$cursor")
cp "$work/carol_bot.json" "$work/gone.json"
as gone config --server http://127.0.0.1:1 >/dev/null
QUILBO_BOT_CONFIG=$work/gone.json timeout 60 python3 "$ex/cron-poll.py" "$cursor" 2>"$work/gone.err" &&
  fail "cron run without a service succeeded"
grep -q "连不上服务器" "$work/gone.err" || fail "unreachable service: $(cat "$work/gone.err")"
[ "$(cat "$cursor")" = "$before" ] || fail "a failed run moved the cursor"
ok=1
