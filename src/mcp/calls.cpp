#include "mcp/calls.h"

#include <ctime>

#include "client/service.h"
#include "mcp/results.h"
#include "steps/since.h"
#include "steps/steps.h"
#include "steps/texts.h"
#include "text/casefold.h"
#include "text/utf8.h"

namespace mcp {

namespace service = client::service;

namespace {

constexpr long TooManyRequests = 429;

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

Outcome done(Value structured) {
  Outcome o;
  o.structured = std::move(structured);
  return o;
}

Outcome failed(std::string text) {
  Outcome o;
  o.kind = Outcome::Kind::Failed;
  o.text = std::move(text);
  return o;
}

// A failed exchange as the model reads it: the command's text, and a hint when the service
// refused for the rate of calls.
Outcome serviceFailure(const std::string& err, long status) {
  if (status != TooManyRequests) return failed(err);
  return failed(err + " (rate limited by the service: wait a minute before trying again)");
}

// One exchange; false and *out set to the failure when it failed.
bool call(const config::cfg& c, const char* method, const std::string& path, const Value* body, Value* ans,
          Outcome* out) {
  std::string err;
  long status = 0;
  if (c.doRequest(method, path, body, ans, &err, &status)) return true;
  *out = serviceFailure(err, status);
  return false;
}

// The configuration of a logged-in account; false and *out the failure to load it, or the
// not-logged-in failure.
bool loggedIn(const CallContext& ctx, config::cfg* c, Outcome* out) {
  std::string err;
  if (!ctx.account(c, &err)) {
    *out = failed(err);
    return false;
  }
  if (!c->Token.empty()) return true;
  *out = failed(steps::NotLoggedIn);
  return false;
}

Outcome whoami(const config::cfg& c) {
  Value ans;
  Outcome f;
  if (!call(c, "GET", service::MePath, nullptr, &ans, &f)) return f;
  // The names are only shown: a running server leaves the file to the commands that log in.
  config::cfg seen = c;
  const Value& account = steps::takeAccount(ans, &seen);
  Value r = Value::object();
  r["username"] = seen.User;
  r["nickname"] = seen.Nick;
  r["isBot"] = json::isTrue(json::member(account, "isBot"));
  r["server"] = c.Server;
  return done(r);
}

// GET path: the answer's list under key, each object through shape, and with withNow the
// service's clock.
Outcome listed(const config::cfg& c, const std::string& path, const char* key, Value (*shape)(const Value&),
               bool withNow = false) {
  Value ans;
  Outcome f;
  if (!call(c, "GET", path, nullptr, &ans, &f)) return f;
  Value r = Value::object();
  r[key] = listOf(json::member(ans, key), shape);
  const Value& now = json::member(ans, "now");
  if (withNow && (now.is_number() || now.is_string())) r["now"] = json::num(now);
  return done(r);
}

Outcome addFriend(const config::cfg& c, const Value& args) {
  std::string target = steps::targetName(text::trim(textArg(args, "username")));
  std::string userId, err;
  if (!steps::findUserId(c, target, &userId, &err)) return failed(err);
  if (userId.empty()) return failed(steps::noSuchAccount(target));
  Value body = service::addFriendBody(userId, textArg(args, "rel"));
  Value ans;
  Outcome f;
  if (!call(c, "POST", service::FriendsPath, &body, &ans, &f)) return f;
  Value r = Value::object();
  r["friend"] = userValue(json::member(ans, "friend"));
  r["already"] = json::isTrue(json::member(ans, "already"));
  return done(r);
}

Outcome send(const CallContext& ctx, const config::cfg& c, const ToolSpec& tool, const Value& args) {
  std::string to = steps::targetName(textArg(args, "to"));
  std::string problem;
  if (!allowedRecipient(*ctx.options, tool.name, to, &problem)) return failed(problem);
  bool report = std::string_view(tool.name) == "send_report";
  std::string status = textArg(args, "status");
  if (status.empty()) status = "done";
  Value body = report ? service::reportBody(to, textArg(args, "task"), status, textArg(args, "text"))
                      : service::sayBody(to, textArg(args, "text"), textArg(args, "task"));
  Value ans;
  Outcome f;
  if (!call(c, "POST", report ? service::ReportPath : service::SayPath, &body, &ans, &f)) return f;
  Value r = Value::object();
  r["sent"] = true;
  r["to"] = to;
  if (report) r["status"] = status;
  return done(r);
}

// The page of the inbox from the cursor on; false and *out the failure.
bool readPage(const config::cfg& c, const Value& args, const Cursor& from, Page* page, Outcome* out) {
  std::string who = steps::targetName(text::trim(textArg(args, "from")));
  Value ans;
  std::string err;
  long status = 0;
  if (!steps::fetchInbox(c, from.second, args.contains("from"), who, &ans, &err, &status)) {
    *out = serviceFailure(err, status);
    return false;
  }
  *page = cutPage(ans, from, intArg(args, "limit", 20));
  return true;
}

Value pageValue(const Page& p, const char* flag, bool value) {
  Value r = Value::object();
  r["messages"] = p.messages;
  r["cursor"] = formatCursor(p.next);
  r[flag] = value;
  return r;
}

std::string badCursor(const char* name, const std::string& given) {
  std::string text = "`";
  text.append(name)
      .append("` is not a cursor that this server gave out: ")
      .append(json::writeCompact(Value(given)));
  text.append(" (pass the cursor of an earlier result as it came, such as \"1797456729:3\")");
  return text;
}

// Where a read starts: a cursor when since holds one, else the time of the since expression.
bool readStart(const Value& args, Cursor* from) {
  std::string since = textArg(args, "since");
  if (since.find(':') != std::string::npos) return parseCursor(text::trim(since), from);
  from->second = steps::parseSince(since, nowSeconds());
  return true;
}

Outcome readMessages(const config::cfg& c, const Value& args) {
  Cursor from;
  if (!readStart(args, &from)) return failed(badCursor("since", textArg(args, "since")));
  Page p;
  Outcome f;
  if (!readPage(c, args, from, &p, &f)) return f;
  return done(pageValue(p, "more", p.more));
}

Outcome waitForMessages(const CallContext& ctx, const config::cfg& c, const Value& args) {
  Cursor at;
  if (args.contains("cursor")) {
    if (!parseCursor(text::trim(textArg(args, "cursor")), &at))
      return failed(badCursor("cursor", textArg(args, "cursor")));
  } else {
    at.second = steps::serviceNow(c, nowSeconds());
  }
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  Clock::time_point deadline = start + std::chrono::seconds(intArg(args, "timeout_seconds", 25));
  std::chrono::nanoseconds every(ctx.options->intervalNs);
  for (std::int64_t polls = 1;; ++polls) {
    Page p;
    Outcome f;
    if (!readPage(c, args, at, &p, &f)) return f;
    at = p.next;
    if (!p.messages.empty()) return done(pageValue(p, "timedOut", false));
    Clock::time_point now = Clock::now();
    if (now >= deadline) return done(pageValue(p, "timedOut", true));
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    ctx.progress(polls, "no new messages after " + std::to_string(waited) + " s");
    Clock::time_point next = now + every < deadline ? now + every : deadline;
    if (!ctx.sleepUntil(next)) {
      Outcome gone;
      gone.kind = Outcome::Kind::Abandoned;
      return gone;
    }
  }
}

}  // namespace

bool allowedRecipient(const Options& o, const std::string& tool, const std::string& target,
                      std::string* problem) {
  if (!o.restricted) return true;
  for (const std::string& name : o.allowed) {
    if (text::equalFold(name, target)) return true;
  }
  std::string names;
  for (const std::string& name : o.allowed) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  *problem = tool + " may only write to the accounts this server was started with (--allow " +
             (names.empty() ? std::string("names none") : names) + "); @" + target + " is not one of them";
  return false;
}

bool checkCursors(const ToolSpec& tool, const Value& args, std::string* problem) {
  Cursor c;
  std::string_view name = tool.name;
  if (name == "read_messages" && !readStart(args, &c)) {
    *problem = badCursor("since", textArg(args, "since"));
    return false;
  }
  if (name == "wait_for_messages" && args.contains("cursor") &&
      !parseCursor(text::trim(textArg(args, "cursor")), &c)) {
    *problem = badCursor("cursor", textArg(args, "cursor"));
    return false;
  }
  return true;
}

Outcome runTool(const CallContext& ctx, const ToolSpec& tool, const Value& args) {
  config::cfg c;
  Outcome f;
  if (!loggedIn(ctx, &c, &f)) return f;
  std::string_view name = tool.name;
  if (name == "whoami") return whoami(c);
  if (name == "find_users")
    return listed(c, service::searchPath(text::trim(textArg(args, "query"))), "users", userValue);
  if (name == "add_friend") return addFriend(c, args);
  if (name == "list_friends") return listed(c, service::FriendsPath, "friends", userValue);
  if (name == "send_message" || name == "send_report") return send(ctx, c, tool, args);
  if (name == "list_threads") return listed(c, service::ThreadsPath, "threads", threadValue, true);
  if (name == "read_messages") return readMessages(c, args);
  return waitForMessages(ctx, c, args);
}

Value callResult(const Outcome& o) {
  Value block = Value::object();
  block["type"] = "text";
  block["text"] = o.kind == Outcome::Kind::Done ? json::writeCompact(o.structured) : o.text;
  Value r = Value::object();
  r["content"] = Value::array({block});
  if (o.kind == Outcome::Kind::Done) {
    r["structuredContent"] = o.structured;
  } else {
    r["isError"] = true;
  }
  return r;
}

}  // namespace mcp
