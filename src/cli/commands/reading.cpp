#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/commands/commands.h"
#include "cli/duration.h"
#include "cli/options.h"
#include "client/json.h"
#include "client/service.h"
#include "config/cfg.h"
#include "text/utf8.h"

namespace cli {

namespace {

constexpr std::int64_t Day = 86400;

// std::from_chars takes no leading '+'; a '+' followed by another sign stays invalid.
std::string_view withoutPlus(std::string_view s) {
  if (s.size() >= 2 && s[0] == '+' && s[1] != '-' && s[1] != '+') return s.substr(1);
  return s;
}

bool parseInt64(std::string_view s, std::int64_t* out) {
  s = withoutPlus(s);
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, *out, 10);
  return ec == std::errc() && ptr == end;
}

// A finite decimal number with optional sign, fraction and exponent; no "inf", "nan" or hex.
bool parseDecimal(std::string_view s, double* out) {
  s = withoutPlus(s);
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, *out, std::chars_format::general);
  return ec == std::errc() && ptr == end && std::isfinite(*out);
}

// now - secs, or false when that leaves the int64 range.
bool ago(std::int64_t now, std::int64_t secs, std::int64_t* out) {
  return !__builtin_sub_overflow(now, secs, out);
}

// Whole seconds of a duration, as a double truncated toward zero; seconds and the
// nanosecond remainder are added separately so the truncation is not spoiled by rounding.
std::int64_t durationSeconds(std::int64_t ns) {
  std::int64_t sec = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  double s = static_cast<double>(sec) + static_cast<double>(rest) / 1e9;
  return static_cast<std::int64_t>(s);
}

// Seconds in a day count; false when the product does not fit in int64.
bool daySeconds(double days, std::int64_t* out) {
  double p = days * static_cast<double>(Day);
  if (!(p >= -9223372036854775808.0 && p < 9223372036854775808.0)) return false;
  *out = static_cast<std::int64_t>(p);
  return true;
}

// MM-DD HH:MM of a Unix second in the local time zone.
std::string localStamp(std::int64_t at) {
  std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "00-00 00:00";  // a year beyond the calendar's range
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

void writeOut(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// One row of threads: the unread column, the padded peer, the cut last line, the marker.
std::string threadRow(const client::Value& t) {
  std::int64_t unread = client::num(client::member(t, "unread"));
  char col[32];
  if (unread > 0) {
    std::snprintf(col, sizeof col, "%2lld", static_cast<long long>(unread));
  } else {
    std::snprintf(col, sizeof col, "  ");
  }
  std::string last = client::str(client::member(t, "last"));
  if (text::codePoints(last) > 48) last = text::firstCodePoints(last, 48) + "…";
  std::string row = col;
  row += " @" + text::padRight(client::str(client::member(t, "peer")), 16) + " " + last;
  row += botMarker(client::member(t, "isBot"));
  row += "\n";
  return row;
}

}  // namespace

std::int64_t parseSince(std::string_view textIn, std::int64_t now) {
  std::string s = text::trim(textIn);
  std::int64_t fallback = 0;
  if (!ago(now, Day, &fallback)) fallback = now;  // only for a clock near the int64 limit
  if (s.empty()) return fallback;
  std::int64_t abs = 0;
  if (parseInt64(s, &abs)) return abs;
  std::int64_t ns = 0;
  std::int64_t out = 0;
  if (parseDuration(s, &ns)) return ago(now, durationSeconds(ns), &out) ? out : fallback;
  double days = 0;
  std::int64_t secs = 0;
  if (s.back() == 'd' && parseDecimal(std::string_view(s).substr(0, s.size() - 1), &days) &&
      daySeconds(days, &secs) && ago(now, secs, &out)) {
    return out;
  }
  return fallback;
}

void cmdThreads(const Args& args) {
  OptionSet set("threads");
  bool* json = set.boolean("json", "输出 JSON");
  parseOrExit(set, liftArgs(args, {"json"}));
  config::cfg c = config::loadCfg();
  requireLogin(c.Token);
  client::Value ans;
  std::string err;
  if (!c.doRequest("GET", client::service::ThreadsPath, nullptr, &ans, &err)) failf("%s", err.c_str());
  if (*json) {
    emitJSON(ans);
    return;
  }
  const client::Value& list = client::member(ans, "threads");
  if (!client::isList(list) || list.empty()) {
    std::fputs("还没跟人说过话。quilbo-bot add tavrin 然后 say 一句。\n", stdout);
    return;
  }
  for (const client::Value& t : list) {
    if (t.is_object()) writeOut(threadRow(t));
  }
}

void cmdInbox(const Args& args) {
  OptionSet set("inbox");
  std::string* since = set.str("since", "", "从什么时候开始：30m / 2h / unix 秒（默认 24h 内）");
  std::string* to = set.str("to", "", "只看某个人");
  bool* json = set.boolean("json", "输出 JSON");
  std::int64_t* limit = set.integer("limit", 50, "最多几条");
  parseOrExit(set, liftArgs(args, {"json"}));
  config::cfg c = config::loadCfg();
  requireLogin(c.Token);
  std::int64_t from = parseSince(*since, static_cast<std::int64_t>(std::time(nullptr)));
  std::string path = client::service::inboxPath(from, !to->empty(), targetName(*to));
  client::Value ans;
  std::string err;
  if (!c.doRequest("GET", path, nullptr, &ans, &err)) failf("%s", err.c_str());
  const client::Value& list = client::member(ans, "messages");
  if (*json) {
    client::Value out = client::Value::object();
    out["messages"] = list;
    out["now"] = client::member(ans, "now");
    emitJSON(out);
    return;
  }
  if (!client::isList(list) || list.empty()) {
    std::fputs("（没有新消息）\n", stdout);
    return;
  }
  std::int64_t printed = 0;
  for (const client::Value& m : list) {
    if (!m.is_object()) continue;
    std::string row = "[";
    row.append(localStamp(client::num(client::member(m, "at")))).append("] @");
    row.append(client::str(client::member(m, "from"))).append(botMarker(client::member(m, "isBot")));
    row.append(": ").append(client::str(client::member(m, "content"))).append("\n");
    writeOut(row);
    if (++printed >= *limit) break;
  }
}

}  // namespace cli
