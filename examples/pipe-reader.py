#!/usr/bin/env python3
"""One long-lived process reading watch's message lines from a pipe, and keeping state.

    quilbo-bot watch --quiet | python3 pipe-reader.py

watch writes each new message as one JSON line on standard output, flushed at once, and nothing
else there (--quiet also drops the start line and heartbeats from standard error). Unlike a hook,
this program starts once, so it can keep a model loaded or, as here, count what each person sent.

For every message it prints one line that is safe on a terminal (control characters from the
sender are replaced), and it answers people with how many messages they have sent so far. Task
reports and messages from bot accounts are shown but never answered, so two bots cannot loop.
When watch ends, standard input ends and so does this program.
"""
import json
import subprocess
import sys
import unicodedata

SEND_LIMIT = 60


def printable(text):
    """text with control, format (bidi overrides) and line-separator characters made visible."""
    out = []
    for ch in str(text):
        if unicodedata.category(ch) in ("Cc", "Cf", "Zl", "Zp"):
            out.append("\N{REPLACEMENT CHARACTER}")
        else:
            out.append(ch)
    return "".join(out)


def main():
    seen = {}
    for line in sys.stdin:
        try:
            msg = json.loads(line)
        except ValueError:
            print("pipe-reader: skipped a line that is not JSON", file=sys.stderr)
            continue
        if not isinstance(msg, dict):
            continue
        sender = str(msg.get("from") or "")
        bot = msg.get("isBot") is True
        kind = str(msg.get("kind") or "say")
        print("@%s%s %s: %s" % (printable(sender), " [bot]" if bot else "", printable(kind),
                                printable(msg.get("content") or "")), flush=True)
        if bot or kind == "report" or not sender:
            continue
        seen[sender] = seen.get(sender, 0) + 1
        answer = "这是你的第 %d 条消息，收到。" % seen[sender]
        # "--" before the recipient, so that an answer starting with "-" is not taken for options.
        try:
            done = subprocess.run(["quilbo-bot", "say", "--", sender, answer], stdout=subprocess.DEVNULL,
                                  timeout=SEND_LIMIT, check=False)
        except (OSError, subprocess.TimeoutExpired) as e:
            print("pipe-reader: %s" % e, file=sys.stderr)
            continue
        if done.returncode != 0:
            print("pipe-reader: quilbo-bot say exited with %d" % done.returncode, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
