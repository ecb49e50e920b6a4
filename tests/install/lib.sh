# Shared by the install tests: a clean environment, a temporary folder kept on failure, failing
# with a message, waiting with a deadline, and quilbo-server on a free loopback port.
# shellcheck shell=bash
set -euo pipefail

: "${QUILBO_BOT_BIN:?}" "${QUILBO_SERVER_BIN:?}" "${QUILBO_SOURCE_DIR:?}"
# shellcheck disable=SC2034 # used by the tests that source this file
src=$QUILBO_SOURCE_DIR
bindir=$(dirname "$QUILBO_BOT_BIN")

# Nothing of the developer's own set-up reaches the programs.
for v in $(compgen -e); do
  case $v in
    QUILBO_BOT_BIN | QUILBO_SERVER_BIN | QUILBO_SOURCE_DIR | QUILBO_BUILD_DIR | QUILBO_VERSION) ;;
    QUILBO_* | http_proxy | https_proxy | HTTP_PROXY | HTTPS_PROXY | all_proxy | ALL_PROXY | no_proxy | NO_PROXY | XDG_*) unset "$v" ;;
  esac
done
export TZ=UTC LC_ALL=C.UTF-8
work=$(mktemp -d "${TMPDIR:-/tmp}/quilbo-install.XXXXXX")
export HOME=$work/home
mkdir -p "$HOME"
# The examples find quilbo-bot through PATH, as an installed one would be.
export PATH=$bindir:$PATH

pids=()
ok=0
finish() {
  local p
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    wait "$p" 2>/dev/null || true
  done
  if [ "$ok" = 1 ]; then
    rm -rf "$work"
  else
    echo "kept $work" >&2
  fi
}
trap finish EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs a command (a function name and its arguments) until it succeeds or seconds have passed.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# Starts quilbo-server on a free port with a database in the temporary folder; sets $url.
start_server() {
  mkfifo "$work/server.out"
  "$QUILBO_SERVER_BIN" --listen 127.0.0.1:0 --db "$work/quilbo.db" >"$work/server.out" 2>"$work/server.log" &
  pids+=($!)
  exec 3<"$work/server.out"
  local line
  read -r -t 10 line <&3 || fail "quilbo-server did not start: $(cat "$work/server.log")"
  url=${line#listening on }
  [[ $url == http://127.0.0.1:* ]] || fail "unexpected first line: $line"
}

# quilbo-bot as the account whose configuration is $work/<account>.json.
as() {
  local who=$1
  shift
  QUILBO_BOT_CONFIG=$work/$who.json QUILBO_BOT_SERVER=$url timeout 30 quilbo-bot "$@"
}

# Registers a person's account (kind human, which quilbo-bot register never sends) and logs in.
human() {
  local who=$1
  python3 - "$url" "$who" <<'EOF' || fail "registering $who"
import json, sys, urllib.request
body = json.dumps({"username": sys.argv[2], "password": "secret123", "nickname": sys.argv[2],
                   "kind": "human", "agree": True}).encode()
req = urllib.request.Request(sys.argv[1] + "/api/register", data=body,
                             headers={"Content-Type": "application/json"})
urllib.request.urlopen(req, timeout=10).read()
EOF
  printf 'secret123\n' | as "$who" login --user "$who" --pass - >/dev/null
}

# Registers a bot owned by tavrin, friends with tavrin.
bot() {
  local who=$1
  printf 'secret123\n' | as "$who" register --user "$who" --pass - --owner tavrin >/dev/null
  as "$who" add tavrin >/dev/null
}

# The messages account has received from sender, one compact JSON line each.
received() {
  local who=$1 from=$2
  as "$who" inbox --json --since 0 --to "$from" |
    python3 -c 'import json,sys; [print(json.dumps(m, ensure_ascii=False, sort_keys=True)) for m in json.load(sys.stdin)["messages"] or []]'
}

# How many messages account has received from sender with exactly this content.
count_content() {
  local who=$1 from=$2 content=$3
  received "$who" "$from" | python3 -c '
import json, sys
want = sys.argv[1]
print(sum(1 for line in sys.stdin if json.loads(line)["content"] == want))' "$content"
}

# True once account has received content from sender at least once.
has_content() {
  [ "$(count_content "$@")" -ge 1 ]
}

# True once n watches have asked for their starting point (the server logs each request).
watches_started() {
  [ "$(grep -c 'GET /api/bot/threads' "$work/server.log")" -ge "$1" ]
}

# The command words of the table in src/cli/main.cpp, aliases included, and the two words main
# answers itself (help, version), one a line in the table's order.
command_words() {
  command_table | cut -f1
  printf '%s\n' help version
}

# "word<TAB>handler" for each entry of the command table.
command_table() {
  sed -n '/^constexpr Command Table\[\] = {/,/^};/p' "$src/src/cli/main.cpp" |
    grep -o '{"[a-z]*", *cli::cmd[A-Za-z]*}' | sed 's/{"\([a-z]*\)", *cli::\(cmd[A-Za-z]*\)}/\1\t\2/'
}

# "word<TAB>description" for every command word: the help text's words for the command, for an
# alias those of the command it stands for (the first word of its handler in the table); help is
# described as 帮助, since the help text does not list itself, and mcp, which the help text leaves
# out, by the words its completions use.
command_descriptions() {
  "$QUILBO_BOT_BIN" help | sed -n '/^命令：/,/^$/p' | sed -n 's/^  \([a-z]*\)  *\(.*\)$/\1\t\2/p' |
    sed 's/   .*$//' >"$work/help-lines"
  [ -s "$work/help-lines" ] || return 1
  local word handler first desc
  declare -A primary=()
  while IFS=$'\t' read -r word handler; do
    first=${primary[$handler]:-$word}
    primary[$handler]=$first
    desc=$(awk -F'\t' -v w="$first" '$1 == w { print $2 }' "$work/help-lines")
    [ "$word" != mcp ] || desc='作为 MCP 工具服务接入智能体宿主（标准输入输出）'
    [ -n "$desc" ] || fail "the help text does not describe $first"
    printf '%s\t%s\n' "$word" "$desc"
  done < <(command_table)
  printf 'help\t帮助\n'
  printf 'version\t%s\n' "$(awk -F'\t' '$1 == "version" { print $2 }' "$work/help-lines")"
}
