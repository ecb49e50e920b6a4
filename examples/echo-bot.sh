#!/bin/sh
# A bot that answers every message it receives. Run it as:
#   quilbo-bot watch --hook 'sh examples/echo-bot.sh'
# The message arrives on standard input as one JSON line, for example
#   {"at":1764300000,"charId":"dm:mybot:tavrin","content":"在吗","from":"tavrin","id":"m_7","name":"塔文"}
line=$(cat)
from=$(printf '%s' "$line" | sed -n 's/.*"from":"\([A-Za-z0-9_]*\)".*/\1/p')
[ -n "$from" ] || exit 0
quilbo-bot say "$from" "收到了，我在。"
