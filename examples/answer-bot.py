#!/usr/bin/env python3
"""A bot that answers every person who writes to it, run by quilbo-bot as a watch hook.

    quilbo-bot watch --hook "python3 answer-bot.py"

watch runs the hook once per new message, with the message as one JSON line on standard input
(without a newline, so read it whole: json.load(sys.stdin)). The hook's output goes to watch's
standard error, and the next poll waits until the hook has ended: the answer is sent with a time
limit, so a stuck request cannot stop the bot.

It ignores task reports and everything sent by bot accounts. Two bots that answer each other
would otherwise talk for ever ("收到：收到：收到：ping").

Standard library only; quilbo-bot is found through PATH.
"""
import json
import subprocess
import sys

# The longest quoted part of a message in the answer, in characters.
QUOTE = 200
# How long sending the answer may take, in seconds.
SEND_LIMIT = 60


def answer_for(msg):
    """The answer to one message, or None when the bot stays silent."""
    if not isinstance(msg, dict):
        return None
    if msg.get("isBot") is True or msg.get("kind") == "report":
        return None
    content = str(msg.get("content") or "").strip()
    if not content:
        return None
    if len(content) > QUOTE:
        content = content[:QUOTE] + "…"
    return "收到：" + content


def main():
    try:
        msg = json.load(sys.stdin)
    except ValueError as e:
        print("answer-bot: not a message line: %s" % e, file=sys.stderr)
        return 1
    text = answer_for(msg)
    sender = str(msg.get("from") or "") if isinstance(msg, dict) else ""
    if text is None or not sender:
        return 0
    # "--" before the recipient: an answer that starts with "-" stays text, not an option.
    cmd = ["quilbo-bot", "say", "--", sender, text]
    try:
        done = subprocess.run(cmd, stdout=subprocess.DEVNULL, timeout=SEND_LIMIT, check=False)
    except (OSError, subprocess.TimeoutExpired) as e:
        print("answer-bot: %s" % e, file=sys.stderr)
        return 1
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
