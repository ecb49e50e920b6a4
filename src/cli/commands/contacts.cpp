/*
 * Contact commands: find searches users by name, add looks a name up and posts a friend request,
 * and friends lists the current friends. With --json, find and friends print the answer's list in
 * a new object, with a non-list replaced by null. Otherwise they print one line per entry and skip
 * entries that are not objects.
 */
#include <cstdio>
#include <string>

#include "cli/commands/commands.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/session.h"
#include "client/service.h"
#include "config/cfg.h"
#include "json/json.h"
#include "text/utf8.h"

namespace cli {

namespace {

namespace service = client::service;
using json::Value;

// Anything other than a list becomes null, so the --json output has the member even when the
// answer lacks it.
Value listOrNull(const Value& v) { return json::isList(v) ? v : Value(nullptr); }

std::string nameColumn(const Value& user) {
  std::string col = "@";
  // The @, the name padded to 18 and the space give a column of 20, the indent find uses for
  // botAbout.
  col += text::padRight(shown(json::str(json::member(user, "username"))), 18);
  col += ' ';
  return col;
}

}  // namespace

int cmdFind(const Args& args) {
  OptionSet set("find");
  bool* json = set.boolean("json", "输出 JSON");
  Args pos = parseOrExit(set, liftArgs(args, {"json"}));

  std::string query = joinedText(pos);
  if (query.empty()) failf("%s", "找谁？quilbo-bot find tavrin");
  config::cfg c = loggedInCfg();
  Value ans = callOrFail(c, "GET", service::searchPath(query));

  const Value& users = json::member(ans, "users");
  if (*json) {
    Value out = Value::object();
    out["users"] = listOrNull(users);
    emitJSON(out);
    return 0;
  }
  if (!json::isList(users) || users.empty()) {
    out("没找到「" + query + "」。用户名要一个字不差（4-20 位英文/数字/下划线）。\n");
    return 0;
  }
  for (const Value& u : users) {
    if (!u.is_object()) continue;
    std::string line =
        nameColumn(u) + shown(json::str(json::member(u, "nickname"))) + botMarker(json::member(u, "isBot"));
    if (json::isTrue(json::member(u, "isFriend"))) line += " · 已是好友";
    out(line + "\n");
    std::string about = json::str(json::member(u, "botAbout"));
    // Indented one past the name column, so the about text sits under the nickname.
    if (!about.empty()) out(std::string(20, ' ') + " " + shown(about) + "\n");
  }
  // The suggestion repeats the query as it was typed.
  out("\n加谁：quilbo-bot add " + query + "\n");
  return 0;
}

int cmdAdd(const Args& args) {
  OptionSet set("add");
  std::string* rel = set.str("rel", "", "关系（朋友 / 主人 / 同事，可空）");
  bool* json = set.boolean("json", "输出 JSON");
  Args pos = parseOrExit(set, liftArgs(args, {"json"}));

  std::string target = steps::targetName(joinedText(pos));
  if (target.empty()) failf("%s", "加谁？quilbo-bot add tavrin");
  config::cfg c = loggedInCfg();
  std::string userId, err;
  // A failed lookup ends with its own error; a lookup that succeeds with an empty id means no such
  // account.
  if (!steps::findUserId(c, target, &userId, &err)) failf("%s", err.c_str());
  if (userId.empty()) failf("%s", steps::noSuchAccount(target).c_str());

  // --rel may be empty; it is passed on as given.
  Value body = service::addFriendBody(userId, *rel);
  Value ans = callOrFail(c, "POST", service::FriendsPath, &body);
  if (*json) {
    emitJSON(ans);
    return 0;
  }
  // The printed names come from the answer's friend member, not from what was typed.
  const Value& f = json::member(ans, "friend");
  std::string line = "✓ 加上了：@";
  line += shown(json::str(json::member(f, "username")));
  line += "（";
  line += shown(json::str(json::member(f, "nickname")));
  line += "）";
  line += botMarker(json::member(f, "isBot"));
  out(line + "\n");
  out("  说句话：quilbo-bot say " + target + " \"在吗\"\n");
  return 0;
}

int cmdFriends(const Args& args) {
  OptionSet set("friends");
  bool* json = set.boolean("json", "输出 JSON");
  parseOrExit(set, liftArgs(args, {"json"}));

  config::cfg c = loggedInCfg();
  Value ans = callOrFail(c, "GET", service::FriendsPath);

  const Value& friends = json::member(ans, "friends");
  if (*json) {
    Value out = Value::object();
    out["friends"] = listOrNull(friends);
    emitJSON(out);
    return 0;
  }
  if (!json::isList(friends) || friends.empty()) {
    out("还没有好友。quilbo-bot find tavrin 找一下。\n");
    return 0;
  }
  for (const Value& f : friends) {
    if (!f.is_object()) continue;
    out(nameColumn(f) + shown(json::str(json::member(f, "nickname"))) + botMarker(json::member(f, "isBot")) +
        "\n");
  }
  return 0;
}

}  // namespace cli
