#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "cli/commands/commands.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/session.h"
#include "config/cfg.h"
#include "json/json.h"
#include "os/clock.h"
#include "os/console.h"
#include "os/env.h"
#include "os/files.h"
#include "os/process.h"
#include "steps/duration.h"
#include "steps/since.h"
#include "text/integer.h"
#include "text/utf8.h"

namespace cli {

namespace {

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The cursor to start from: since when given, else the service's now, else the local clock.
std::int64_t startCursor(const config::cfg& c, const std::string& since) {
  if (!since.empty()) return steps::parseSince(since, nowSeconds());
  return steps::serviceNow(c, nowSeconds());
}

// QUILBO_BOT_CURSOR: the file where watch keeps its cursor between runs, and what it holds.
struct CursorFile {
  std::string path;  // empty when the variable is unset or blank: nothing is read or written
  bool stored = false;
  std::int64_t value = 0;
  std::string next;  // the server's id cursor, on a second line; empty when none was offered
};

// The seconds on the first line (all that an older quilbo-bot reads) and the id cursor on a second
// one; a file of one line holds the seconds alone. False when the first line is no number.
bool parseCursor(const std::string& content, std::int64_t* value, std::string* next) {
  std::string all = text::trim(content);
  next->clear();
  if (text::parseInt64(all, value)) return true;
  std::size_t nl = all.find('\n');
  if (nl == std::string::npos || !text::parseInt64(text::trim(all.substr(0, nl)), value)) return false;
  // A second line that is no id cursor is left aside: the seconds alone lose nothing.
  std::string second = text::trim(all.substr(nl + 1));
  if (steps::isNextCursor(second)) *next = second;
  return true;
}

CursorFile openCursorFile() {
  CursorFile f;
  f.path = text::trim(os::env("QUILBO_BOT_CURSOR"));
  if (f.path.empty()) return f;
  std::string content, err;
  os::FileRead got = os::readOwnFile(f.path, &content, &err);
  // Another user's cursor could hold back or skip what this bot is handed.
  if (got == os::FileRead::Untrusted) failf("游标文件不安全（不是你的，或别人能写）：%s", err.c_str());
  if (got != os::FileRead::Read) {
    if (!err.empty()) errf("× 游标读不出来，当作没有：%s\n", err.c_str());
    return f;
  }
  if (parseCursor(content, &f.value, &f.next)) {
    f.stored = true;
  } else {
    errf("× 游标文件里不是数字，当作没有：%s\n", f.path.c_str());
  }
  return f;
}

// Stores the cursor when the file does not hold it yet. A failure is reported and watching goes
// on: a later start then repeats messages rather than losing them.
void storeCursor(CursorFile* f, const steps::InboxCursor& cursor) {
  if (f->path.empty() || (f->stored && f->value == cursor.since && f->next == cursor.next)) return;
  std::string err;
  std::string lines = std::to_string(cursor.since) + "\n" + (cursor.next.empty() ? "" : cursor.next + "\n");
  os::Save how = os::replaceAtomically(f->path, lines, &err);
  if (how != os::Save::Done) {
    errf("× 游标存不下来：%s\n", config::saveFailure(how, err).c_str());
    return;
  }
  f->stored = true;
  f->value = cursor.since;
  f->next = cursor.next;
}

void heartbeat() {
  std::tm tm{};
  char buf[16] = "00:00:00";
  if (os::localTime(nowSeconds(), &tm)) {
    if (std::strftime(buf, sizeof buf, "%H:%M:%S", &tm) == 0) buf[0] = '\0';
  }
  errf("· 还在等（%s）\n", buf);
}

// A stored cursor later than the service's clock would skip every message until then: it gives
// way to the service's now, once, at the first answer.
void pullBackStoredCursor(const json::Value& ans, std::int64_t* cursor) {
  const json::Value& now = json::member(ans, "now");
  if (now.is_null() || json::num(now) >= *cursor) return;
  errf("× 游标比服务器的时间还晚，从服务器的现在开始\n");
  *cursor = json::num(now);
}

// What one poll came to.
struct Poll {
  bool answered = false;  // the service answered
  bool again = false;     // the next poll may wait on the server: it goes at once
  int stoppedBy = 0;      // the stop signal that came while a hook ran; nothing more is written then
};

// One poll: prints every message object and hands it to the hook. With *checkStored, a stored
// cursor is first checked against the answer's now. Once the server has offered its id cursor, the
// poll asks after it and may wait up to wait seconds there.
Poll pollOnce(const config::cfg& c, const std::string& who, bool onlyFrom, const std::string& hook,
              const std::string& every, int wait, steps::InboxCursor* cursor, bool* checkStored) {
  json::Value ans;
  std::string err;
  Poll p;
  bool asked = wait > 0 && !cursor->next.empty();
  // A reader that goes away while the server holds the poll ends it, as it would between polls.
  client::Scope watched{nullptr, asked ? outputGoneFlag() : nullptr};
  if (!steps::fetchInboxFrom(c, *cursor, wait, onlyFrom, who, &ans, &err, nullptr, &watched)) {
    if (asked) endIfOutputGone();
    errf("× %s（%s 后重试）\n", shown(err).c_str(), every.c_str());
    return p;
  }
  p.answered = true;
  if (*checkStored) pullBackStoredCursor(ans, &cursor->since);
  *checkStored = false;
  const json::Value& list = json::member(ans, "messages");
  // The next poll is held by the server until there is something, so it goes at once; only an
  // empty answer to a wait that was not held (the server would not wait now) leaves the pace to
  // the interval.
  bool empty = !json::isList(list) || list.empty();
  p.again = wait > 0 && !steps::nextOf(ans).empty() && (!asked || !empty || steps::answerWaited(ans));
  if (json::isList(list)) {
    for (const json::Value& m : list) {
      if (!m.is_object()) continue;
      std::string line = json::writeCompact(m);
      // A line that cannot be written ends watch here, before its hook runs and the cursor moves.
      outNow(line + "\n");
      if (hook.empty()) continue;
      std::string hookErr;
      if (os::runHook(hook, line, &hookErr, &p.stoppedBy)) continue;
      // Stopped: this message comes again at the next start, so the cursor stays where it was.
      if (p.stoppedBy != 0) return p;
      errf("× hook 执行失败：%s\n", hookErr.c_str());
    }
  }
  steps::advanceInboxCursor(ans, cursor);
  return p;
}

}  // namespace

int cmdWatch(const Args& args) {
  OptionSet set("watch");
  std::int64_t* interval = set.duration("interval", 5000000000, "多久问一次（建议 3-10s）");
  std::string* since = set.str("since", "", "从什么时候开始，默认「现在」（不收历史）");
  std::string* hook = set.str("hook", "", "每收到一条，执行这条命令，消息 JSON 从 stdin 喂进去");
  std::string* to = set.str("to", "", "只看某个人");
  bool* once = set.boolean("once", "只跑一轮（给 cron / systemd timer 用）");
  bool* quiet = set.boolean("quiet", "不往 stderr 打心跳");
  parseOrExit(set, liftArgs(args, {"json", "once", "quiet"}));
  config::cfg c = loggedInCfg();
  // Without sh every message would be marked read and handed to no hook: lost.
  if (!hook->empty() && os::findShell().empty()) {
    failf(
        "找不到 sh：PATH 里的文件夹都没有它，hook 跑不起来。把 sh 所在的文件夹加进 PATH 再启动"
        "（Windows：Git for Windows 的 C:\\Program Files\\Git\\usr\\bin）");
  }

  CursorFile file = openCursorFile();
  bool fromFile = file.stored && since->empty();
  steps::InboxCursor cursor;
  cursor.since = fromFile ? file.value : startCursor(c, *since);
  if (fromFile) cursor.next = file.next;
  std::string every = steps::formatDuration(*interval);
  if (!*quiet) {
    std::string tail = hook->empty() ? "" : "，收到消息就执行：" + *hook;
    errf("watch 起来了：@%s，每 %s 问一次%s\n", shown(c.User).c_str(), every.c_str(), tail.c_str());
  }
  std::string who = steps::targetName(*to);
  std::int64_t polls = 0;
  for (;;) {
    // A single poll never waits on the server.
    Poll p = pollOnce(c, who, !to->empty(), *hook, every, *once ? 0 : steps::LongestWait, &cursor, &fromFile);
    if (p.stoppedBy != 0) os::endBySignal(p.stoppedBy);
    if (p.answered) {
      ++polls;
      // Every message of the poll is written and its hook has finished.
      storeCursor(&file, cursor);
    }
    // A single poll that failed is an outage that cron and a timer must see.
    if (*once) return p.answered ? 0 : 1;
    if (!*quiet && polls % 12 == 0) heartbeat();
    // A reader that went away meanwhile ends watch here, before the next poll fetches messages
    // (and marks them read) for nobody.
    waitWatchingOutput(p.again ? 0 : *interval);
  }
}

}  // namespace cli
