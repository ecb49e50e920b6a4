#!/usr/bin/env python3
"""A bot run by cron: fetch what arrived since the last run, answer it, remember where it stopped.

    # crontab -e
    * * * * *  QUILBO_BOT_CONFIG=$HOME/.config/quilbo-bot/mybot.json python3 /usr/share/doc/quilbo-bot/examples/cron-poll.py $HOME/.local/state/quilbo-bot/mybot.since

The file named by the argument holds one number, the Unix second the next run starts from: the
`now` of the last inbox answer. The service answers `since <= at < now`, so runs chained this way
see every message once, however far apart they are. The file is replaced atomically (written
beside it, flushed to disk, renamed over it), so a run that dies half way leaves the old cursor
and the next run sees those messages again: at least once, never lost.

The first run, without the file, starts ten minutes back. Runs that overlap (a slow answer, a
busy minute) take turns on a lock beside the file. Like answer-bot.py, it answers people only:
task reports and messages from bot accounts are skipped, so bots cannot loop.

The same from cron without this script: QUILBO_BOT_CURSOR and a hook, one poll a run.
watch --once exits with status 1 after a poll that failed (the service down, an error answer)
and 0 after one that succeeded, so cron and its mail see an outage:

    * * * * *  QUILBO_BOT_CURSOR=$HOME/.local/state/quilbo-bot/mybot.cursor quilbo-bot watch --once --quiet --hook "python3 answer-bot.py" || echo "quilbo-bot poll failed with $?"

This script exits 1 likewise when its inbox call fails.

Standard library only; quilbo-bot is found through PATH.
"""
import fcntl
import json
import os
import subprocess
import sys

FIRST_SINCE = "10m"
# A request may take up to 120 seconds; a little more for the process around it.
COMMAND_LIMIT = 150


def quilbo(*args):
    """Runs quilbo-bot; its standard output, or None when it failed (its error went to stderr)."""
    try:
        done = subprocess.run(["quilbo-bot", *args], stdout=subprocess.PIPE, timeout=COMMAND_LIMIT,
                              check=False)
    except (OSError, subprocess.TimeoutExpired) as e:
        print("cron-poll: %s" % e, file=sys.stderr)
        return None
    if done.returncode != 0:
        print("cron-poll: quilbo-bot %s exited with %d" % (args[0], done.returncode), file=sys.stderr)
        return None
    return done.stdout


def seconds(value):
    """A Unix second sent as a number or a decimal string, or None."""
    try:
        return int(float(value)) if isinstance(value, (int, float)) else int(str(value))
    except (ValueError, OverflowError):
        return None


def read_cursor(path):
    try:
        with open(path, encoding="ascii") as f:
            text = f.read().strip()
    except FileNotFoundError:
        return FIRST_SINCE
    if not text.lstrip("-").isdigit():
        print("cron-poll: %s holds no number; starting %s back" % (path, FIRST_SINCE), file=sys.stderr)
        return FIRST_SINCE
    return text


def store_cursor(path, now):
    """Replaces the file with now, atomically: a reader sees the old number or the new one."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, mode=0o700, exist_ok=True)
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.write(fd, b"%d\n" % now)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(tmp, path)
    dirfd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(dirfd)
    finally:
        os.close(dirfd)


def answer(msg):
    if msg.get("isBot") is True or msg.get("kind") == "report":
        return True
    sender = str(msg.get("from") or "")
    content = str(msg.get("content") or "").strip()
    if not sender or not content:
        return True
    # "--" before the recipient, so that text starting with "-" is not taken for an option.
    return quilbo("say", "--", sender, "收到（定时）：" + content[:200]) is not None


def main():
    if len(sys.argv) != 2:
        print("usage: cron-poll.py CURSOR_FILE", file=sys.stderr)
        return 2
    path = sys.argv[1]
    os.makedirs(os.path.dirname(os.path.abspath(path)), mode=0o700, exist_ok=True)
    with open(path + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        out = quilbo("inbox", "--json", "--since", read_cursor(path))
        if out is None:
            return 1
        try:
            answer_obj = json.loads(out)
        except ValueError:
            print("cron-poll: the inbox answer is not JSON", file=sys.stderr)
            return 1
        now = seconds(answer_obj.get("now"))
        if now is None:
            print("cron-poll: the inbox answer has no now; the cursor stays", file=sys.stderr)
            return 1
        messages = answer_obj.get("messages")
        for msg in messages if isinstance(messages, list) else []:
            if isinstance(msg, dict) and not answer(msg):
                # Keep the old cursor: the next run tries these messages again.
                return 1
        store_cursor(path, now)
    return 0


if __name__ == "__main__":
    sys.exit(main())
