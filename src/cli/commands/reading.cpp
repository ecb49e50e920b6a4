/*
 * Implements the threads and inbox commands. Each parses its options, calls the service as the
 * logged-in user, and then either emits the answer as JSON or prints one line for each object in
 * the returned list. threads shows the unread count, the peer and the cut last line. inbox turns
 * --since into a Unix second, builds the path with an optional peer filter, and prints at most
 * --limit messages, each stamped in local time. List entries that are not objects are skipped, and
 * a missing or empty list prints a short notice instead.
 */
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "cli/commands/commands.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/session.h"
#include "client/service.h"
#include "config/cfg.h"
#include "json/json.h"
#include "os/clock.h"
#include "steps/since.h"
#include "text/utf8.h"

namespace cli {

namespace {

// MM-DD HH:MM of a Unix second in the local time zone.
std::string localStamp(std::int64_t at) {
  std::tm tm{};
  if (!os::localTime(at, &tm)) return "00-00 00:00";  // a year beyond the calendar's range
  char buf[32];
  // strftime returns the byte count without the terminating NUL, or 0 when the text does not fit;
  // "MM-DD HH:MM" needs 11 of the 32 bytes.
  std::size_t n = std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

// One row of threads: the unread column, the padded peer, the cut last line, the marker.
std::string threadRow(const json::Value& t) {
  std::int64_t unread = json::num(json::member(t, "unread"));
  char col[32];
  // Only a positive count fills the column: 3 gives " 3", while 0 or a negative count gives two
  // spaces so the peers stay aligned; 123 gives "123" and widens the row by one.
  if (unread > 0) {
    std::snprintf(col, sizeof col, "%2lld", static_cast<long long>(unread));
  } else {
    std::snprintf(col, sizeof col, "  ");
  }
  std::string last = json::str(json::member(t, "last"));
  // The cut counts code points, not bytes: a 60-character last line keeps 48 and gains the
  // ellipsis, and one of exactly 48 stays whole.
  if (text::codePoints(last) > 48) last = text::firstCodePoints(last, 48) + "…";
  std::string row = col;
  row += " @" + text::padRight(shown(json::str(json::member(t, "peer"))), 16) + " " + shown(last);
  row += botMarker(json::member(t, "isBot"));
  row += "\n";
  return row;
}

}  // namespace

int cmdThreads(const Args& args) {
  OptionSet set("threads");
  bool* json = set.boolean("json", "输出 JSON");
  // liftArgs moves options ahead of positionals, and names json as a flag that takes no value.
  parseOrExit(set, liftArgs(args, {"json"}));
  json::Value ans = callOrFail(loggedInCfg(), "GET", client::service::ThreadsPath);
  if (*json) {
    emitJSON(ans);
    return 0;
  }
  const json::Value& list = json::member(ans, "threads");
  // A missing field, a value that is not a list, and an empty list all print the same notice.
  if (!json::isList(list) || list.empty()) {
    out("还没跟人说过话。quilbo-bot add tavrin 然后 say 一句。\n");
    return 0;
  }
  for (const json::Value& t : list) {
    if (t.is_object()) out(threadRow(t));
  }
  return 0;
}

int cmdInbox(const Args& args) {
  OptionSet set("inbox");
  std::string* since = set.str("since", "", "从什么时候开始：30m / 2h / unix 秒（默认 24h 内）");
  std::string* to = set.str("to", "", "只看某个人");
  bool* json = set.boolean("json", "输出 JSON");
  std::int64_t* limit = set.integer("limit", 50, "最多几条");
  parseOrExit(set, liftArgs(args, {"json"}));
  config::cfg c = loggedInCfg();
  std::int64_t from = steps::parseSince(*since, static_cast<std::int64_t>(std::time(nullptr)));
  std::string path = client::service::inboxPath(from, !to->empty(), steps::targetName(*to));
  json::Value ans = callOrFail(c, "GET", path);
  const json::Value& list = json::member(ans, "messages");
  if (*json) {
    json::Value shape = json::Value::object();
    // The JSON form keeps only messages and now; a messages value that is not a list becomes null.
    shape["messages"] = json::isList(list) ? list : json::Value(nullptr);
    shape["now"] = json::member(ans, "now");
    emitJSON(shape);
    return 0;
  }
  if (!json::isList(list) || list.empty()) {
    out("（没有新消息）\n");
    return 0;
  }
  std::int64_t printed = 0;
  for (const json::Value& m : list) {
    if (!m.is_object()) continue;
    std::string row = "[";
    row.append(localStamp(json::num(json::member(m, "at")))).append("] @");
    row.append(shown(json::str(json::member(m, "from")))).append(botMarker(json::member(m, "isBot")));
    row.append(": ").append(shown(json::str(json::member(m, "content")))).append("\n");
    out(row);
    // The limit counts printed objects only, and it is checked after printing, so a limit of 0 or
    // below still prints the first message.
    if (++printed >= *limit) break;
  }
  return 0;
}

}  // namespace cli
