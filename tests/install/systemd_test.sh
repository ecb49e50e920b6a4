#!/usr/bin/env bash
# The systemd user units: systemd-analyze verify accepts them where it is installed, and the
# command each one starts, with systemd's specifiers filled in as the user manager would and no
# HOME, runs against quilbo-server: the long-running one answers a message through its hook, the
# timer's service polls once and ends.
source "$(dirname "$0")/lib.sh"
ex=$src/examples
unitdir=$src/systemd
units=(quilbo-bot-watch@.service quilbo-bot-poll@.service quilbo-bot-poll@.timer)

if command -v systemd-analyze >/dev/null; then
  # verify wants ExecStart's program and the Documentation= page to exist, as they do once
  # installed; here they are the built program and the source page.
  mkdir -p "$work/units" "$work/man/man1"
  cp "${QUILBO_BUILD_DIR:?}/man/quilbo-bot.1" "$work/man/man1/"
  for u in "${units[@]}"; do
    sed "s|^ExecStart=quilbo-bot |ExecStart=$QUILBO_BOT_BIN |" "$unitdir/$u" >"$work/units/$u"
    ln -s "$u" "$work/units/${u/@./@mybot.}"
  done
  (cd "$work/units" && MANPATH=$work/man SYSTEMD_LOG_LEVEL=notice timeout 30 systemd-analyze verify \
    ./quilbo-bot-watch@mybot.service ./quilbo-bot-poll@mybot.service ./quilbo-bot-poll@mybot.timer) \
    >"$work/verify" 2>&1 || fail "systemd-analyze verify: $(cat "$work/verify")"
  [ ! -s "$work/verify" ] || fail "systemd-analyze verify warns: $(cat "$work/verify")"
fi

start_server
human tavrin
config=$work/config
state=$work/state
mkdir -p "$config/quilbo-bot"
# The set-up the units' comments describe, for the instance dave_bot.
printf 'secret123\n' | QUILBO_BOT_CONFIG=$config/quilbo-bot/dave_bot.json QUILBO_BOT_SERVER=$url \
  timeout 30 quilbo-bot register --user dave_bot --pass - --owner tavrin >/dev/null || fail "register dave_bot"
QUILBO_BOT_CONFIG=$config/quilbo-bot/dave_bot.json timeout 30 quilbo-bot add tavrin >/dev/null || fail "add"
cp "$ex/answer-bot.py" "$config/quilbo-bot/dave_bot.hook"
chmod +x "$config/quilbo-bot/dave_bot.hook"

# A unit's Environment= and ExecStart= lines with %E, %S and %i filled in; sets env and cmd.
unit_command() {
  local line value
  env=()
  cmd=()
  while IFS= read -r line; do
    value=${line#*=}
    value=${value//%E/$config}
    value=${value//%S/$state}
    value=${value//%i/dave_bot}
    case $line in
      Environment=*) env+=("$value") ;;
      ExecStart=*) read -ra cmd <<<"$value" ;;
    esac
  done <"$unitdir/$1"
  [ ${#cmd[@]} -gt 0 ] || fail "$1 has no ExecStart"
  [[ " ${env[*]} " == *" QUILBO_BOT_CONFIG=$config/quilbo-bot/dave_bot.json "* ]] || fail "$1 does not set QUILBO_BOT_CONFIG"
}

# The long-running service: started without HOME, it still finds its configuration and answers.
unit_command quilbo-bot-watch@.service
(cd "$work" && exec env -u HOME "${env[@]}" "${cmd[@]}") >"$work/watch.out" 2>"$work/watch.err" &
pids+=($!)
watch_pid=$!
wait_for 30 watches_started 1 || fail "the watch unit's command did not start: $(cat "$work/watch.err")"
as tavrin say dave_bot "are you there" >/dev/null
wait_for 40 has_content tavrin dave_bot "收到：are you there" ||
  fail "the watch unit's command did not answer: $(cat "$work/watch.err")"
kill "$watch_pid"
[ ! -s "$work/watch.err" ] || fail "the watch unit's command complained: $(cat "$work/watch.err")"
grep -q '"content":"are you there"' "$work/watch.out" || fail "watch printed: $(cat "$work/watch.out")"
[ ! -e "$work/quilbo-bot" ] || fail "a configuration landed in the working folder"

# The timer's service: one poll, status 0, nothing to complain about.
unit_command quilbo-bot-poll@.service
(cd "$work" && exec env -u HOME "${env[@]}" timeout 60 "${cmd[@]}") >"$work/poll.out" 2>"$work/poll.err" ||
  fail "the poll unit's command failed: $(cat "$work/poll.err")"
[ ! -s "$work/poll.err" ] || fail "the poll unit's command complained: $(cat "$work/poll.err")"
ok=1
