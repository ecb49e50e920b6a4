# Sourced by e2e.sh once the server runs and both bots are registered: what a Windows desktop meets
# and Wine shows, looked at from Windows programs through the probe (tests/windows/probe.cpp).
# Uses e2e.sh's q, check, contains, within, fail, pass, winp, $work, ${bot[@]} and ${owner[@]}.
probe=$QUILBO_STANDIN_DIR/probe.exe

# The console's code pages, read by the probe on the console before and after a run: put back by
# a normal end, by failf's and by the agent mode's at the end of its input.
for args in "version" "whoami" "mcp"; do
  timeout --kill-after=5 60 script -qec ": | $(printf '%q ' env QUILBO_BOT_CONFIG="$(winp "$work/none.json")" \
    wine "$probe" codepages 0 0 "$QUILBO_BOT_EXE" $args)" /dev/null </dev/null >"$work/cp.out" 2>&1
  cps=$(sed -e 's/\x1b\[[?0-9;]*[a-zA-Z]//g' -e 's/\r//g' "$work/cp.out" | grep -oE '(before|after)=[0-9/]+')
  before=$(sed -n 's/^before=//p' <<<"$cps")
  after=$(sed -n 's/^after=//p' <<<"$cps")
  if [ -n "$before" ]; then check "the code pages after $args are those before" "$before" "$after"; else fail "the probe read the code pages"; fi
done

# Text piped from a CP936 console (cmd's echo writes in the console's code page) arrives as UTF-8.
timeout --kill-after=5 60 script -qec "printf '\\xc4\\xe3\\xba\\xc3\\xa3\\xac936' | $(printf '%q ' env "${owner[@]}" \
  wine "$probe" codepages 936 0 "$QUILBO_BOT_EXE" say mybot)" /dev/null </dev/null >"$work/cp936.out" 2>&1
contains "say from a CP936 console's pipe" "✓ 发出去了 → @mybot" "$(tr -d '\r' <"$work/cp936.out")"
# Bytes that are not UTF-8 from a file, or from a pipe without a console: refused, nothing sent.
notText="✗ 从 stdin 读到的内容不是 UTF-8（也不是控制台代码页的文字），没有发出去"
printf '\xc4\xe3\xff\n' >"$work/cp936.txt"
out=$(env "${owner[@]}" timeout 60 wine "$QUILBO_BOT_EXE" say mybot <"$work/cp936.txt" 2>&1; echo "[$?]")
check "say: bytes from a file that are not UTF-8" "$notText"$'\n'"[1]" "$out"
out=$(printf '\xff\xfe' | env "${owner[@]}" timeout 60 wine "$QUILBO_BOT_EXE" report mybot --task t 2>&1; echo "[$?]")
check "report: piped bytes that are not UTF-8, no console" "$notText"$'\n'"[1]" "$out"
out=$(printf 'secret\xff\n' | env "${owner[@]}" timeout 60 wine "$QUILBO_BOT_EXE" login --user tavrin --pass - 2>&1)
check "--pass -: a password that is not UTF-8" "✗ 从 stdin 读到的密码不是 UTF-8（也不是控制台代码页的文字），没有发出去" "$out"
for _ in $(seq 1 40); do
  q "${bot[@]}" -- inbox --since 10m
  [[ "$out" == *"你好，936"* ]] && break
  sleep 0.25
done
contains "the CP936 text arrived as UTF-8" "@tavrin [机器人]: 你好，936" "$out"

# A save while another program holds the file without sharing it (as a scanner or an editor does)
# until 300 ms after the save's start: tried again, saved. (Wine refuses the move with access denied.)
cp "$work/bot.json" "$work/held.json"
out=$(env QUILBO_BOT_CONFIG="$(winp "$work/held.json")" timeout 60 wine "$probe" hold 300 "$(winp "$work/held.json")" \
  "$QUILBO_BOT_EXE" config --server "http://127.0.0.1:9" 2>&1)
contains "a save onto a held file: status 0" "probe: status 0" "$out"
contains "the held file was replaced" '"server": "http://127.0.0.1:9"' "$(cat "$work/held.json")"

# A reader built on the C runtime's fgets sees every line of an idle watch and no early end.
env "${bot[@]}" wine "$probe" read 1 30000 "$QUILBO_BOT_EXE" watch --interval 200ms >"$work/reader.out" 2>"$work/reader.err" &
reader=$!
if firstLine "$work/reader.err" "watch 起来了" >/dev/null; then
  # Three seconds with nothing to show: fifteen polls, and thirty looks at the pipe.
  sleep 3
  q "${owner[@]}" -- say mybot "空闲之后"
  wait "$reader"
  contains "a C-runtime reader after 3 s of idle watch" '"content":"空闲之后"' "$(cat "$work/reader.out")"
  contains "the reader saw no early end" "probe: 1 lines" "$(cat "$work/reader.out")"
else
  fail "watch started under the reader"
  wait "$reader"
fi

# A reader that goes away. While watch waits, it is noticed by asking the pipe (every 100 ms), with
# no write; a line written into the closed pipe says Broken pipe, as on Linux.
env "${bot[@]}" wine "$probe" close 1 20000 "$QUILBO_BOT_EXE" watch --since 10m --interval 30s --quiet \
  >"$work/gone.out" 2>"$work/gone.err"
ms=$(sed -n 's/^probe: status 1 after \([0-9]*\) ms$/\1/p' "$work/gone.out")
if [ -n "$ms" ]; then within "an idle watch ends soon after its reader" 2000; else fail "an idle watch ends after its reader" "probe: status 1 after …" "$(cat "$work/gone.out")"; fi
check "the end of an idle watch's reader: Broken pipe" "✗ 写不出结果：Broken pipe" "$(cat "$work/gone.err")"
# A reader that goes away while the server holds watch's poll (3 s after the first line, the poll
# after it waits on the server for the next message): the poll is ended under way, not at its end.
env "${bot[@]}" wine "$probe" late 1 3000 30000 "$QUILBO_BOT_EXE" watch --since 10m --interval 30s --quiet \
  >"$work/held.out" 2>"$work/held.err"
ms=$(sed -n 's/^probe: status 1 after \([0-9]*\) ms$/\1/p' "$work/held.out")
if [ -n "$ms" ]; then within "a watch held on the server ends soon after its reader" 2000; else fail "a watch held on the server ends after its reader" "probe: status 1 after …" "$(cat "$work/held.out")"; fi
# The hook keeps watch from writing the second line until the reader has closed after the first.
env "${bot[@]}" WINEPATH="$(winp "$QUILBO_STANDIN_DIR")" wine "$probe" close 1 20000 "$QUILBO_BOT_EXE" watch \
  --since 10m --interval 30s --quiet --hook "sleep 1" >"$work/closed.out" 2>"$work/closed.err"
contains "a line written into a closed pipe: status 1" "probe: status 1 after" "$(cat "$work/closed.out")"
check "a line written into a closed pipe: Broken pipe" "✗ 写不出结果：Broken pipe" "$(cat "$work/closed.err")"

# Long paths: the manifest says so, and a configuration path of over 260 characters is saved and
# read. (Wine itself has no MAX_PATH limit; a real Windows needs the manifest or the \\?\ form.)
if grep -aq '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>' \
  "$QUILBO_BOT_EXE"; then pass "the manifest is long-path aware"; else fail "the manifest is long-path aware"; fi
long=$work
while [ ${#long} -lt 300 ]; do long=$long/$(printf 'd%.0s' $(seq 1 40)); done
q QUILBO_BOT_CONFIG="$(winp "$long/config.json")" -- config --server "http://127.0.0.1:9"
check "a save at a path over 260 characters" "0" "$rc"
q QUILBO_BOT_CONFIG="$(winp "$long/config.json")" -- config
contains "read back from over 260 characters" "http://127.0.0.1:9" "$out"

# And after Ctrl-C (SIGINT, which Wine hands on as the console's event) ends a waiting watch.
timeout --kill-after=5 60 script -qec ": | $(printf '%q ' env "${bot[@]}" wine "$probe" codepages 0 0 \
  "$QUILBO_BOT_EXE" watch --interval 30s)" /dev/null </dev/null >"$work/cpint.out" 2>&1 &
scripted=$!
for _ in $(seq 1 200); do grep -q "起来了" "$work/cpint.out" 2>/dev/null && break; sleep 0.05; done
# Wine's process of the .exe itself (the shells above it name it too, after other words).
watcher=$(pgrep -f "^$QUILBO_BOT_EXE watch --interval 30s\$" | head -1)
if [ -n "$watcher" ]; then
  kill -INT "$watcher"
  wait "$scripted"
  cps=$(sed -e 's/\x1b\[[?0-9;]*[a-zA-Z]//g' -e 's/\r//g' "$work/cpint.out" | grep -oE '(before|after)=[0-9/]+')
  check "the code pages after Ctrl-C are those before" "$(sed -n 's/^before=//p' <<<"$cps")" \
    "$(sed -n 's/^after=//p' <<<"$cps")"
else
  fail "watch started under the probe on a console"
  wait "$scripted"
fi
