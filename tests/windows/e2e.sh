#!/usr/bin/env bash
# quilbo-bot.exe under Wine against quilbo-server on 127.0.0.1: the windows gate's end-to-end run.
# Environment: QUILBO_BOT_EXE (the .exe: the gate passes the one unpacked from the zip of
# scripts/package windows; no check needs the test-only switches, so build/windows's runs it too), QUILBO_BOT_LINUX (the Linux build, whose version and help
# the .exe must print byte for byte), QUILBO_SERVER_BIN, QUILBO_STANDIN_DIR (the folder of the
# sh.exe stand-in), WINEPREFIX (made and booted). Every run of wine is bounded; a failed check is
# named and the run goes on, and the status is 1 when any failed. The work folder is kept on failure.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quilbo-win-e2e.XXXXXX")
export WINEDEBUG=-all
# script(1) runs its command through $SHELL, or sh when it is not set (as under CI): the commands
# given to it are bash's (printf %q's quoting, printf's \x escapes).
export SHELL=$BASH
unset QUILBO_BOT_SERVER QUILBO_BOT_CONFIG QUILBO_BOT_CURSOR HTTP_PROXY http_proxy HTTPS_PROXY https_proxy \
  NO_PROXY no_proxy ALL_PROXY all_proxy WINEPATH
failures=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  if [ "$failures" -eq 0 ]; then rm -rf "$work"; else echo "e2e: the work folder is kept: $work" >&2; fi
}
trap cleanup EXIT

# The Windows name of a path of this machine (Wine's Z: drive is /).
winp() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }
fail() {
  echo "FAIL: $1" >&2
  [ $# -lt 3 ] || { echo "  want: $(printf %q "$2")" >&2; echo "  got:  $(printf %q "$3")" >&2; }
  failures=$((failures + 1))
}
pass() { echo "ok: $1" >&2; }
check() {  # name, want, got
  if [ "$2" == "$3" ]; then pass "$1"; else fail "$1" "$2" "$3"; fi
}
contains() {  # name, needle, haystack
  if [[ "$3" == *"$2"* ]]; then pass "$1"; else fail "$1" "… $2 …" "$3"; fi
}
# q [env assignments...] -- args...: one run of the .exe; stdout in $out, stderr in $err, status in $rc.
q() {
  local envs=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  out=$(env "${envs[@]}" timeout --kill-after=5 60 wine "$QUILBO_BOT_EXE" "$@" 2>"$work/stderr"; echo "[$?]")
  rc=${out##*[}; rc=${rc%]}; out=${out%[*}
  err=$(cat "$work/stderr")
}
# Sends SIGINT to the Windows program started under `timeout` as pid $1 (Wine hands it on as the
# console's Ctrl-C event) and waits for it: its status in $rc, the milliseconds it took in $ms.
interrupt() {
  local start
  start=$(date +%s%N)
  kill -INT "$(pgrep -P "$1")"
  wait "$1"
  rc=$?
  ms=$((($(date +%s%N) - start) / 1000000))
}
# A check that a duration stayed under a bound.
within() {  # name, bound in ms
  if [ "$ms" -lt "$2" ]; then pass "$1 ($ms ms)"; else fail "$1 ($ms ms, bound $2 ms)"; fi
}
# Waits for a line in a file that a started program writes; its text after the prefix.
firstLine() {  # file, prefix
  for _ in $(seq 1 200); do
    local line
    line=$(grep -m1 "^$2" "$1" 2>/dev/null) && { echo "${line#"$2"}"; return 0; }
    sleep 0.05
  done
  return 1
}

# The server, and the bots' configuration files.
timeout 600 "$QUILBO_SERVER_BIN" --listen 127.0.0.1:0 --db "$work/db.sqlite" >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
server=$(firstLine "$work/server.out" "listening on ") || { fail "quilbo-server started"; exit 1; }
bot=(QUILBO_BOT_SERVER="$server" QUILBO_BOT_CONFIG="$(winp "$work/bot.json")")
owner=(QUILBO_BOT_SERVER="$server" QUILBO_BOT_CONFIG="$(winp "$work/owner.json")")

echo "e2e: the .exe: $QUILBO_BOT_EXE" >&2
q -- version
# A dot after each side keeps the last line feed, which $(...) would drop.
check "version as on Linux" "$("$QUILBO_BOT_LINUX" version; echo .)" "$out."
q -- help
check "help as on Linux" "$("$QUILBO_BOT_LINUX" help; echo .)" "$out."
q -- Login
check "an unknown word: status 2" "2" "$rc"

# A console: on a pseudo-terminal Wine gives the program one, written through WriteConsoleW. The
# terminal's copy, less Wine's cursor sequences and carriage returns, is what Linux writes to a
# pipe (its lines wide enough that the console wraps none).
onConsole() {  # args...: the terminal's text in $out
  timeout --kill-after=5 60 script -qec "stty cols 400 rows 100; $(printf '%q ' wine "$QUILBO_BOT_EXE" "$@")" \
    /dev/null </dev/null >"$work/console.out" 2>&1
  out=$(sed -e 's/\x1b\[[?0-9;]*[a-zA-Z]//g' -e 's/\r//g' "$work/console.out"; echo .)
}
onConsole Login
check "an unknown word and help on a console" "$("$QUILBO_BOT_LINUX" Login 2>&1; echo .)" "$out"
onConsole whoami
check "a failure line on a console" "$(QUILBO_BOT_CONFIG="$work/none.json" "$QUILBO_BOT_LINUX" whoami 2>&1; echo .)" "$out"

out=$(printf 'fabled482\n' | env "${bot[@]}" timeout 60 wine "$QUILBO_BOT_EXE" register --user mybot --nick 小助手 --pass - 2>&1)
contains "register with the password from a pipe" "✓ 注册好了，也登录了：@mybot（小助手）" "$out"
contains "register names the configuration file" "配置存在：$(winp "$work/bot.json")" "$out"
out=$(printf 'secret99\n' | env "${owner[@]}" timeout 60 wine "$QUILBO_BOT_EXE" register --user tavrin --nick 主人 --pass - 2>&1)
contains "a second account" "@tavrin（主人）" "$out"

q "${bot[@]}" -- add tavrin
contains "add" "✓ 加上了：@tavrin（主人）" "$out"
q "${owner[@]}" -- add mybot
q "${owner[@]}" -- say mybot "你好，主人 <&>"
check "say with Chinese in the arguments" "✓ 发出去了 → @mybot"$'\n' "$out"
out=$(printf '管道里的中文\r\n第二行' | env "${owner[@]}" timeout 60 wine "$QUILBO_BOT_EXE" say @mybot 2>&1)
check "say from a pipe" "✓ 发出去了 → @mybot" "$out"
# Quotes and backslashes cross Wine's command line and our reader of it unchanged.
tricky='引号 "在" 这\ 和 \\" 尾\'
q "${owner[@]}" -- say mybot "$tricky"
check "say with quotes and backslashes in an argument" "✓ 发出去了 → @mybot"$'\n' "$out"

# Standard input on NUL is read as nothing, at once, as a terminal would be.
out=$(env "${owner[@]}" timeout 20 wine cmd /c "$(winp "$QUILBO_BOT_EXE") say mybot < NUL" 2>&1)
check "say with standard input on NUL: nothing to send" "✗ 内容不能是空的" "$out"

# The service shows a message once its second has passed: wait for both, bounded.
for _ in $(seq 1 40); do
  q "${bot[@]}" -- inbox --since 10m
  [ "$(grep -c '@tavrin' <<<"$out")" -ge 3 ] && break
  sleep 0.25
done
contains "inbox: the arguments' text" "@tavrin [机器人]: 你好，主人 <&>" "$out"
contains "inbox: the piped text" "管道里的中文" "$out"
q "${bot[@]}" -- inbox --json --since 10m
got=$(python3 -c 'import json,sys; print("|".join(m["content"] for m in json.load(sys.stdin)["messages"]))' <<<"$out" 2>&1)
check "inbox --json parsed, the Chinese intact" "你好，主人 <&>|管道里的中文
第二行|$tricky" "$got"
q "${bot[@]}" -- threads
contains "threads" "@tavrin" "$out"

# watch --once with a hook: the stand-in sh.exe, found through PATH, keeps what it was fed.
hookFile=$work/hook.txt
q "${bot[@]}" WINEPATH="$(winp "$QUILBO_STANDIN_DIR")" QUILBO_TEST_HOOK_FILE="$(winp "$hookFile")" -- \
  watch --once --since 10m --quiet --hook "handle it"
check "watch --once: status 0" "0" "$rc"
check "watch: a line for each message" "3" "$(grep -c '"from":"tavrin"' <<<"$out")"
if grep -q $'\r' <<<"$out"; then fail "watch lines end with LF alone"; else pass "watch lines end with LF alone"; fi
check "the hook got each line on its standard input" "$out" "$(cat "$hookFile" 2>/dev/null)"$'\n'
q "${bot[@]}" WINEPATH="$(winp "$QUILBO_STANDIN_DIR")" -- watch --once --since 10m --quiet --hook "exit 3"
contains "a hook's exit status" "× hook 执行失败：exit status 3" "$err"
# Only sh.com or sh.exe: a sh.bat or sh.cmd earlier on PATH would run the hook through cmd.
batDir=$work/bat
mkdir -p "$batDir"
for ext in bat cmd; do printf '@echo %s>>"%s"\r\n' "$ext" "$(winp "$work/bat.ran")" >"$batDir/sh.$ext"; done
hookFile3=$work/hook3.txt
q "${bot[@]}" WINEPATH="$(winp "$batDir");$(winp "$QUILBO_STANDIN_DIR")" QUILBO_TEST_HOOK_FILE="$(winp "$hookFile3")" -- \
  watch --once --since 10m --quiet --hook "handle it"
check "sh.bat and sh.cmd earlier on PATH: status 0" "0" "$rc"
check "sh.bat and sh.cmd earlier on PATH: sh.exe ran the hook" "$out" "$(cat "$hookFile3" 2>/dev/null)"$'\n'
if [ -e "$work/bat.ran" ]; then fail "sh.bat and sh.cmd never run"; else pass "sh.bat and sh.cmd never run"; fi
# No sh at all: a failure at start, before any poll marks messages read, and the cursor untouched.
printf '7\n' >"$work/nosh.cursor"
q "${bot[@]}" WINEPATH="$(winp "$batDir")" QUILBO_BOT_CURSOR="$(winp "$work/nosh.cursor")" -- \
  watch --once --since 10m --quiet --hook "anything"
check "no sh on PATH: status 1" "1" "$rc"
check "no sh on PATH: nothing handed on" "" "$out"
check "no sh on PATH: one line naming PATH and the fix" \
  '✗ 找不到 sh：PATH 里的文件夹都没有它，hook 跑不起来。把 sh 所在的文件夹加进 PATH 再启动（Windows：Git for Windows 的 C:\Program Files\Git\usr\bin）' "$err"
check "no sh on PATH: the cursor untouched" "7" "$(cat "$work/nosh.cursor")"

# A stop while a hook runs: Wine turns SIGINT into the console's Ctrl-C event. The hook (asleep)
# gets its 5 s, then its job is ended; watch ends as SIGINT would end it, 128 + 2.
hookFile2=$work/hook2.txt
env "${bot[@]}" WINEPATH="$(winp "$QUILBO_STANDIN_DIR")" QUILBO_TEST_HOOK_FILE="$(winp "$hookFile2")" \
  timeout --kill-after=5 60 wine "$QUILBO_BOT_EXE" watch --once --since 10m --quiet --hook "sleep 60" \
  </dev/null >"$work/stopped.out" 2>"$work/stopped.err" &
watchPid=$!
for _ in $(seq 1 200); do [ -s "$hookFile2" ] && break; sleep 0.05; done
if [ -s "$hookFile2" ]; then
  interrupt "$watchPid"
  check "Ctrl-C while a hook runs: watch ends as SIGINT would" "130" "$rc"
  within "the hook's 5 s, then its end" 9000
  if pgrep -f "standin/sh.exe" >/dev/null; then fail "the job object ended the hook"; else pass "the job object ended the hook"; fi
else
  fail "the hook started"
  wait "$watchPid"
fi

cursor=$work/cursor
q "${bot[@]}" QUILBO_BOT_CURSOR="$(winp "$cursor")" -- watch --once --since 10m --quiet
check "the cursor file holds the service's now" "1" "$(grep -cE '^[0-9]+$' "$cursor" 2>/dev/null)"
q "${bot[@]}" QUILBO_BOT_CURSOR="$(winp "$cursor")" -- watch --once --quiet
check "a start from the stored cursor repeats nothing" "" "$out"

# The configuration folder: %AppData%, set for the one run (Wine sets its own for every process).
appData=$work/appdata
mkdir -p "$appData/quilbo-bot" && cp "$work/bot.json" "$appData/quilbo-bot/config.json"
out=$(timeout 60 wine cmd /c "set AppData=$(winp "$appData")&& $(winp "$QUILBO_BOT_EXE") config" 2>&1)
contains "config names the file under %AppData%" "配置：$(winp "$appData")\\quilbo-bot\\config.json" "$out"
contains "config reads it" "用户：@mybot" "$out"

# A configuration saved by Notepad or PowerShell 5.1's Set-Content -Encoding UTF8: a UTF-8 byte
# order mark and CR LF. It is read, and config --server may replace it; UTF-16 is refused.
python3 - "$work/bot.json" "$work/bom.json" "$work/utf16.json" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8").read().replace("\n", "\r\n")
open(sys.argv[2], "wb").write(b"\xef\xbb\xbf" + text.encode("utf-8"))
open(sys.argv[3], "wb").write(text.encode("utf-16"))  # with its byte order mark, as Out-File writes
PY
q QUILBO_BOT_CONFIG="$(winp "$work/bom.json")" -- config
contains "a configuration with a UTF-8 mark is read" "用户：@mybot" "$out"
q QUILBO_BOT_CONFIG="$(winp "$work/bom.json")" -- config --server "$server/"
check "a configuration with a UTF-8 mark is replaced: status 0" "0" "$rc"
check "the replaced configuration: UTF-8 without the mark, the new server" '{|  "server": "'"$server"'/",' \
  "$(head -c 1 "$work/bom.json")|$(sed -n 2p "$work/bom.json")"
q QUILBO_BOT_CONFIG="$(winp "$work/utf16.json")" -- whoami
check "a UTF-16 configuration: status 1" "1" "$rc"
check "a UTF-16 configuration is refused" "✗ 配置文件必须是 UTF-8 编码（这个是 UTF-16，用记事本另存为 UTF-8 即可）：$(winp "$work/utf16.json")" "$err"

q "${bot[@]}" -- logout
check "logout: status 0" "0" "$rc"
if grep -q '"token"' "$work/bot.json"; then fail "logout clears the token"; else pass "logout clears the token"; fi
out=$(printf 'fabled482\n' | env "${bot[@]}" timeout 60 wine "$QUILBO_BOT_EXE" login --user mybot --pass - 2>&1)
contains "login with the password from a pipe" "@mybot（小助手）" "$out"

# An unreachable server: a port that was free a moment ago.
closed=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '{"server":"http://127.0.0.1:%s","token":"t"}\n' "$closed" >"$work/closed.json"
q QUILBO_BOT_CONFIG="$(winp "$work/closed.json")" -- whoami
contains "an unreachable server" "✗ 连不上服务器（http://127.0.0.1:$closed）：Get \"http://127.0.0.1:$closed/api/me\": " "$err"
check "an unreachable server: status 1" "1" "$rc"

# Answers quilbo-server does not give: over 8 MiB, gzip, a redirect.
exec 7> >(timeout 300 python3 "$here/answers.py" >"$work/answers.out")
pids+=($!)
port=$(firstLine "$work/answers.out" "listening on ") || fail "the answering server started"
printf '{"server":"http://127.0.0.1:%s/big","token":"t"}\n' "$port" >"$work/big.json"
q QUILBO_BOT_CONFIG="$(winp "$work/big.json")" -- whoami
check "an answer over 8 MiB" "✗ 服务器的回答超过 8 MiB，读不了（http://127.0.0.1:$port/big）" "$err"
printf '{"server":"http://127.0.0.1:%s/gz","token":"t"}\n' "$port" >"$work/gz.json"
q QUILBO_BOT_CONFIG="$(winp "$work/gz.json")" -- whoami --json
contains "a gzip answer, undone" '"nickname": "压缩"' "$out"
printf '{"server":"http://127.0.0.1:%s/moved","token":"t"}\n' "$port" >"$work/moved.json"
q QUILBO_BOT_CONFIG="$(winp "$work/moved.json")" -- whoami --json
contains "a redirect followed" '"username": "gzbot"' "$out"

# HTTP_PROXY: the answering server stands in for the proxy, and the service's own port is closed,
# so only a request sent through the proxy gets an answer. (tinyproxy is no help here: Wine's
# WinHTTP sends the proxy an origin-form request line, which tinyproxy takes for a transparent
# request and refuses for a local address.)
printf '{"server":"http://127.0.0.1:%s","token":"t"}\n' "$closed" >"$work/proxied.json"
q QUILBO_BOT_CONFIG="$(winp "$work/proxied.json")" HTTP_PROXY="http://127.0.0.1:$port" -- whoami
contains "whoami through HTTP_PROXY" "@viaproxy（代理）" "$out"
q QUILBO_BOT_CONFIG="$(winp "$work/proxied.json")" http_proxy="http://127.0.0.1:$port" NO_PROXY=127.0.0.1 -- whoami
contains "NO_PROXY names the host: sent directly" "✗ 连不上服务器" "$err"
q QUILBO_BOT_CONFIG="$(winp "$work/proxied.json")" HTTP_PROXY="http://127.0.0.1:$port" REQUEST_METHOD=GET -- whoami
contains "HTTP_PROXY ignored under CGI" "✗ 连不上服务器" "$err"
q QUILBO_BOT_CONFIG="$(winp "$work/proxied.json")" http_proxy="http://127.0.0.1:$port" no_proxy=127.0.0.0/8 -- whoami
contains "no_proxy as a CIDR range: sent directly" "✗ 连不上服务器" "$err"
q QUILBO_BOT_CONFIG="$(winp "$work/proxied.json")" http_proxy="http://127.0.0.1:$port" no_proxy="10.0.0.0/8,::/0" -- whoami
contains "no_proxy ranges the host is not in: through the proxy" "@viaproxy（代理）" "$out"
q QUILBO_BOT_CONFIG="$(winp "$work/proxied.json")" ALL_PROXY="socks5://127.0.0.1:$port" -- whoami
# Windows names are one in any case, so the line names the lower-case spelling read first.
check "a socks proxy WinHTTP cannot use: one line" \
  "✗ 连不上服务器（http://127.0.0.1:$closed）：Get \"http://127.0.0.1:$closed/api/me\": unsupported proxy scheme \"socks5\" in all_proxy (this client takes http)" "$err"
# No proxy variable: the system's setting. Wine has the automatic proxy (direct here), so the test
# build's switch stands in for an older system whose user set a fixed proxy, with a bypass list.
# These rows run the build folder's .exe (beside the stand-in folder), which reads test switches,
# whichever .exe the rest of the walk runs.
hooked=$(dirname "$QUILBO_STANDIN_DIR")/quilbo-bot.exe
if grep -qs '^QUILBO_TEST_HOOKS:BOOL=ON' "$(dirname "$hooked")/CMakeCache.txt"; then
  userProxy() { QUILBO_BOT_EXE=$hooked q QUILBO_BOT_CONFIG="$(winp "$work/proxied.json")" "$@"; }
  userProxy QUILBO_BOT_TEST_USER_PROXY="127.0.0.1:$port" -- whoami
  contains "the user's fixed proxy" "@viaproxy（代理）" "$out"
  userProxy QUILBO_BOT_TEST_USER_PROXY="127.0.0.1:$port 127.0.0.1" -- whoami
  contains "the user's bypass list names the host: sent directly" "✗ 连不上服务器" "$err"
  userProxy QUILBO_BOT_TEST_USER_PROXY="127.0.0.1:$port" no_proxy=127.0.0.1 -- whoami
  contains "no_proxy wins over the user's proxy" "✗ 连不上服务器" "$err"
  userProxy QUILBO_BOT_TEST_USER_PROXY="127.0.0.1:$closed" http_proxy="http://127.0.0.1:$port" -- whoami
  contains "http_proxy wins over the user's proxy" "@viaproxy（代理）" "$out"
else
  fail "the user's fixed proxy" "a build of $hooked with QUILBO_TEST_HOOKS" "none"
fi
exec 7>&-

# The agent mode: raw JSON-RPC lines, then the end of input ends it within 2 s.
start=$(date +%s%N)
out=$(printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}}' \
  '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' \
  '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"whoami","arguments":{}}}' |
  env "${bot[@]}" timeout 20 wine "$QUILBO_BOT_EXE" mcp 2>"$work/mcp.err")
rc=$?
ms=$((($(date +%s%N) - start) / 1000000))
check "mcp: status 0 at the end of input" "0" "$rc"
got=$(python3 -c '
import json, sys
lines = [json.loads(l) for l in sys.stdin.read().splitlines()]
by = {m.get("id"): m for m in lines}
print(by[1]["result"]["serverInfo"]["name"], len(by[2]["result"]["tools"]) > 0,
      "mybot" in json.dumps(by[3]["result"], ensure_ascii=False))' <<<"$out" 2>&1)
check "mcp: initialize, tools/list, whoami" "quilbo-bot True True" "$got"
# Wine's own start is counted in: the bound is on the whole run, start to end.
within "mcp ended within 2 s of the end of its input, Wine's start included" 2000

# Ctrl-C (SIGINT, which Wine hands on as the console's event) ends a waiting agent mode at once.
mkfifo "$work/mcp.in"
env "${bot[@]}" timeout --kill-after=5 30 wine "$QUILBO_BOT_EXE" mcp <"$work/mcp.in" >"$work/mcp2.out" 2>&1 &
mcpPid=$!
exec 8>"$work/mcp.in"
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}}' >&8
if firstLine "$work/mcp2.out" '{"id":1' >/dev/null; then
  interrupt "$mcpPid"
  check "Ctrl-C ends the agent mode: status 0" "0" "$rc"
  within "the agent mode ended within 2 s of Ctrl-C" 2000
else
  fail "the agent mode answered initialize"
fi
exec 8>&-
wait "$mcpPid" 2>/dev/null

source "$here/e2e_desktop.sh"

echo "e2e: $failures failed" >&2
[ "$failures" -eq 0 ]
