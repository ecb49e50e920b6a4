#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "e2e/command_case.h"
#include "e2e/server_api.h"

namespace {

using e2e::CommandCase;
using e2e::failing;
using e2e::ok;
using e2e::spaces;

using e2e::NotLoggedIn;
const char* const SearchPath = "/api/users/search";

std::string notFound(const std::string& q) {
  return "没找到「" + q + "」。用户名要一个字不差（4-20 位英文/数字/下划线）。\n";
}

TEST(Contacts, Find) {
  const std::string rows = R"({"users":[
    {"id":"u1","username":"alice","nickname":"爱丽丝","isBot":true,"isFriend":true,"botAbout":"帮主人盯 issue"},
    7, "str", null,
    {"id":2,"username":"averyveryverylongname","nickname":"Long","isBot":"true","isFriend":1,"botAbout":""},
    {"username":"李雷","nickname":"lilei","isBot":false},
    {"username":"eighteen_chars_abc","nickname":"E","isFriend":false}]})";
  const std::vector<CommandCase> cases = {
      {.name = "rows, padded in code points, with the marks, the about line and the hint",
       .args = {"find", "li", "lei"},
       .routes = {{"GET", SearchPath, ok(rows)}},
       .sent = {"GET /api/users/search?q=li+lei"},
       .out = "@alice" + spaces(14) + "爱丽丝 [机器人] · 已是好友\n" + spaces(21) + "帮主人盯 issue\n" +
              "@averyveryverylongname Long\n" + "@李雷" + spaces(17) + "lilei\n" + "@eighteen_chars_abc E\n" +
              "\n加谁：quilbo-bot add li lei\n"},
      {.name = "the alias, a Chinese query with its @ kept and escaped, nothing found",
       .args = {"search", " @李", "雷 "},
       .routes = {{"GET", SearchPath, ok(R"({"users":[]})")}},
       .sent = {"GET /api/users/search?q=%40%E6%9D%8E+%E9%9B%B7"},
       .out = notFound("@李 雷")},
      {.name = "reserved characters in the query",
       .args = {"find", "a&b=c/d~e"},
       .routes = {{"GET", SearchPath, ok("{}")}},
       .sent = {"GET /api/users/search?q=a%26b%3Dc%2Fd~e"},
       .out = notFound("a&b=c/d~e")},
      {.name = "only non-objects: no rows, still the hint",
       .args = {"find", "ghost"},
       .routes = {{"GET", SearchPath, ok(R"({"users":[1,"x",[2],null]})")}},
       .sent = {"GET /api/users/search?q=ghost"},
       .out = "\n加谁：quilbo-bot add ghost\n"},
      {.name = "users not an array reads as empty",
       .args = {"find", "ghost"},
       .routes = {{"GET", SearchPath, ok(R"({"users":{"username":"ghost"}})")}},
       .sent = {"GET /api/users/search?q=ghost"},
       .out = notFound("ghost")},
      {.name = "json keeps the array as received and nothing else",
       .args = {"find", "alice", "--json"},
       .routes = {{"GET", SearchPath,
                   ok(R"({"total":2,"users":[{"username":"alice","id":1,"isBot":true},"x"]})")}},
       .sent = {"GET /api/users/search?q=alice"},
       .out = "{\n  \"users\": [\n    {\n      \"id\": 1,\n      \"isBot\": true,\n      \"username\": "
              "\"alice\"\n"
              "    },\n    \"x\"\n  ]\n}\n"},
      {.name = "json without an array",
       .args = {"find", "--json", "alice"},
       .routes = {{"GET", SearchPath, ok(R"({"users":"none"})")}},
       .sent = {"GET /api/users/search?q=alice"},
       .out = "{\n  \"users\": null\n}\n"},
      {.name = "empty query",
       .args = {"find", " ", "\t"},
       .err = "✗ 找谁？quilbo-bot find tavrin\n",
       .status = 1},
      {.name = "not logged in",
       .args = {"find", "alice"},
       .err = NotLoggedIn,
       .status = 1,
       .loggedIn = false},
      {.name = "the service's error",
       .args = {"find", "alice"},
       .routes = {{"GET", SearchPath, failing(500, R"({"error":"boom"})")}},
       .sent = {"GET /api/users/search?q=alice"},
       .err = "✗ boom\n",
       .status = 1},
  };
  for (const CommandCase& c : cases) e2e::runCase(c);
}

TEST(Contacts, Add) {
  const std::string added = R"({"friend":{"username":"alice","nickname":"爱丽丝","isBot":true}})";
  const std::vector<CommandCase> cases = {
      {.name = "@Alice matches alice, skipping a near name and a non-object",
       .args = {"add", "@Alice"},
       .routes = {{"GET", SearchPath, ok(R"({"users":[{"id":"u9","username":"alicia"},"junk",
                       {"id":"u1","username":"alice","nickname":"爱丽丝"},{"id":"u2","username":"ALICE"}]})")},
                  {"POST", "/api/friends", ok(added)}},
       .sent = {"GET /api/users/search?q=Alice", R"(POST /api/friends {"rel":"","userId":"u1"})"},
       .out = "✓ 加上了：@alice（爱丽丝） [机器人]\n  说句话：quilbo-bot say Alice \"在吗\"\n"},
      {.name = "only nicknames match: nothing is posted",
       .args = {"add", "alice"},
       .routes = {{"GET", SearchPath, ok(R"({"users":[{"id":"1","username":"bob2","nickname":"alice"},
                       {"id":"3","username":"xalice","nickname":"Alice"}]})")}},
       .sent = {"GET /api/users/search?q=alice"},
       .err = "✗ 没有叫 @alice 的账号（要用登录名，不是昵称）\n",
       .status = 1},
      {.name = "a numeric id goes as a string, with the relation, by the alias",
       .args = {"friend", "tavrin", "--rel", "主人"},
       .routes = {{"GET", SearchPath, ok(R"({"users":[{"id":42,"username":"tavrin"}]})")},
                  {"POST", "/api/friends",
                   ok(R"({"friend":{"username":"tavrin","nickname":"塔","isBot":false}})")}},
       .sent = {"GET /api/users/search?q=tavrin", R"(POST /api/friends {"rel":"主人","userId":"42"})"},
       .out = "✓ 加上了：@tavrin（塔）\n  说句话：quilbo-bot say tavrin \"在吗\"\n"},
      {.name = "the Kelvin sign folds to k; no friend in the answer",
       .args = {"add", "\u212Aelvin"},
       .routes = {{"GET", SearchPath, ok(R"({"users":[{"id":"k1","username":"kelvin"}]})")},
                  {"POST", "/api/friends", ok(R"({"friend":"kelvin"})")}},
       .sent = {"GET /api/users/search?q=%E2%84%AAelvin", R"(POST /api/friends {"rel":"","userId":"k1"})"},
       .out = "✓ 加上了：@（）\n  说句话：quilbo-bot say \u212Aelvin \"在吗\"\n"},
      {.name = "capital sigma matches final and medial sigma",
       .args = {"add", "ΣΑΣ"},
       .routes = {{"GET", SearchPath, ok(R"({"users":[{"id":"s1","username":"σας"}]})")},
                  {"POST", "/api/friends", ok("{}")}},
       .sent = {"GET /api/users/search?q=%CE%A3%CE%91%CE%A3",
                R"(POST /api/friends {"rel":"","userId":"s1"})"},
       .out = "✓ 加上了：@（）\n  说句话：quilbo-bot say ΣΑΣ \"在吗\"\n"},
      {.name = "the first match without an id fails, a later one is not taken",
       .args = {"add", "bob"},
       .routes = {{"GET", SearchPath,
                   ok(R"({"users":[{"username":"Bob","id":""},{"username":"bob","id":"b2"}]})")}},
       .sent = {"GET /api/users/search?q=bob"},
       .err = "✗ 没有叫 @bob 的账号（要用登录名，不是昵称）\n",
       .status = 1},
      {.name = "json prints the whole answer",
       .args = {"add", "--json", "alice"},
       .routes = {{"GET", SearchPath, ok(R"({"users":[{"id":"u1","username":"alice"}]})")},
                  {"POST", "/api/friends", ok(R"({"ok":true,"friend":{"username":"alice"}})")}},
       .sent = {"GET /api/users/search?q=alice", R"(POST /api/friends {"rel":"","userId":"u1"})"},
       .out = "{\n  \"friend\": {\n    \"username\": \"alice\"\n  },\n  \"ok\": true\n}\n"},
      {.name = "the service refuses the friend",
       .args = {"add", "alice"},
       .routes = {{"GET", SearchPath, ok(R"({"users":[{"id":"u1","username":"alice"}]})")},
                  {"POST", "/api/friends", failing(409, R"({"error":"已经是好友了"})")}},
       .sent = {"GET /api/users/search?q=alice", R"(POST /api/friends {"rel":"","userId":"u1"})"},
       .err = "✗ 已经是好友了\n",
       .status = 1},
      {.name = "the search fails",
       .args = {"add", "alice"},
       .routes = {{"GET", SearchPath, failing(503, R"({"error":"search down"})")}},
       .sent = {"GET /api/users/search?q=alice"},
       .err = "✗ search down\n",
       .status = 1},
      {.name = "a lone @ is no target",
       .args = {"add", "@"},
       .err = "✗ 加谁？quilbo-bot add tavrin\n",
       .status = 1},
      {.name = "not logged in", .args = {"add", "alice"}, .err = NotLoggedIn, .status = 1, .loggedIn = false},
  };
  for (const CommandCase& c : cases) e2e::runCase(c);
}

TEST(Contacts, Friends) {
  const std::vector<CommandCase> cases = {
      {.name = "rows by the alias, arguments ignored",
       .args = {"ls", "whatever", "--json=false"},
       .routes = {{"GET", "/api/friends",
                   ok(R"({"friends":[{"username":"tavrin","nickname":"塔文","isBot":false},
                       {"username":"helper_bot","nickname":"小助手","isBot":true},"x",
                       {"username":"averyveryverylongname","nickname":"长"}]})")}},
       .sent = {"GET /api/friends"},
       .out = "@tavrin" + spaces(13) + "塔文\n" + "@helper_bot" + spaces(9) + "小助手 [机器人]\n" +
              "@averyveryverylongname 长\n"},
      {.name = "an empty list",
       .args = {"friends"},
       .routes = {{"GET", "/api/friends", ok(R"({"friends":[]})")}},
       .sent = {"GET /api/friends"},
       .out = "还没有好友。quilbo-bot find tavrin 找一下。\n"},
      {.name = "no member at all",
       .args = {"friends"},
       .routes = {{"GET", "/api/friends", ok("[]")}},
       .sent = {"GET /api/friends"},
       .out = "还没有好友。quilbo-bot find tavrin 找一下。\n"},
      {.name = "only non-objects print nothing",
       .args = {"friends"},
       .routes = {{"GET", "/api/friends", ok(R"({"friends":[1,"x"]})")}},
       .sent = {"GET /api/friends"}},
      {.name = "json without the member",
       .args = {"friends", "--json"},
       .routes = {{"GET", "/api/friends", ok(R"({"count":0})")}},
       .sent = {"GET /api/friends"},
       .out = "{\n  \"friends\": null\n}\n"},
      {.name = "json with the array as received",
       .args = {"friends", "--json"},
       .routes = {{"GET", "/api/friends", ok(R"({"friends":[{"username":"a & b"},2],"count":2})")}},
       .sent = {"GET /api/friends"},
       .out = "{\n  \"friends\": [\n    {\n      \"username\": \"a \\u0026 b\"\n    },\n    2\n  ]\n}\n"},
      {.name = "the service's error",
       .args = {"friends"},
       .routes = {{"GET", "/api/friends", failing(401, R"({"error":"token 过期了"})")}},
       .sent = {"GET /api/friends"},
       .err = "✗ token 过期了\n",
       .status = 1},
      {.name = "not logged in", .args = {"friends"}, .err = NotLoggedIn, .status = 1, .loggedIn = false},
  };
  for (const CommandCase& c : cases) e2e::runCase(c);
}

TEST(Contacts, HelpNamesTheCommandNotTheAlias) {
  const std::vector<CommandCase> cases = {
      {.name = "search", .args = {"search", "-h"}, .err = "Usage of find:\n  -json\n    \t输出 JSON\n"},
      {.name = "friend",
       .args = {"friend", "--help"},
       .err = "Usage of add:\n  -json\n    \t输出 JSON\n  -rel string\n    \t关系（朋友 / 主人 / "
              "同事，可空）\n"},
      {.name = "ls", .args = {"ls", "-h"}, .err = "Usage of friends:\n  -json\n    \t输出 JSON\n"},
  };
  for (const CommandCase& c : cases) e2e::runCase(c);
}

}  // namespace

// Two bots on quilbo-server: one finds and adds the other, both list friends, one says and reports.
TEST(Contacts, TwoBotsOnQuilboServer) {
  e2e::Sandbox box;
  e2e::QuilboServer server(box.dir());
  const std::string alpha = box.dir() + "/alpha/config.json";
  const std::string beta = box.dir() + "/beta/config.json";
  struct Step {
    std::string who;
    std::vector<std::string> args;
    std::string out;  // compared whole unless empty
  };
  const std::vector<Step> steps = {
      {alpha,
       {"register", "--server", server.url(), "--user", "botalpha", "--pass", "secret123", "--nick",
        "阿尔法"},
       ""},
      {beta,
       {"register", "--server", server.url(), "--user", "botbeta", "--pass", "secret456", "--nick", "贝塔",
        "--about", "帮主人看天气"},
       ""},
      {alpha,
       {"find", "botbeta"},
       "@botbeta" + spaces(12) + "贝塔 [机器人]\n" + spaces(21) +
           "帮主人看天气\n\n加谁：quilbo-bot add botbeta\n"},
      {alpha,
       {"add", "@BotBeta", "--rel", "同事"},
       "✓ 加上了：@botbeta（贝塔） [机器人]\n  说句话：quilbo-bot say BotBeta \"在吗\"\n"},
      {alpha,
       {"search", "botbeta"},
       "@botbeta" + spaces(12) + "贝塔 [机器人] · 已是好友\n" + spaces(21) +
           "帮主人看天气\n\n加谁：quilbo-bot add botbeta\n"},
      {alpha, {"friends"}, "@botbeta" + spaces(12) + "贝塔 [机器人]\n"},
      {beta, {"ls"}, "@botalpha" + spaces(11) + "阿尔法 [机器人]\n"},
      {alpha, {"say", "@botbeta", "hello", "world"}, "✓ 发出去了 → @botbeta\n"},
      {alpha,
       {"report", "botbeta", "--task", "查天气", "--status", "doing", "晴"},
       "✓ 汇报了 → @botbeta  [doing] 查天气\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args.front() + (s.args.size() > 1 ? " " + s.args[1] : std::string()));
    e2e::Run run;
    run.args = s.args;
    run.env["QUILBO_BOT_CONFIG"] = s.who;
    run.timeout = std::chrono::milliseconds(10000);
    e2e::Result r = box.bot(run);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0);
    if (!s.out.empty()) {
      EXPECT_EQ(r.out, s.out);
    }
  }
  // The inbox holds back the current second: both messages were stored by now, so they show once
  // the server's clock (this machine's) has passed it.
  e2e::api::waitPastSecond(static_cast<std::int64_t>(std::time(nullptr)));
  e2e::Run inbox;
  inbox.args = {"inbox", "--json"};
  inbox.env["QUILBO_BOT_CONFIG"] = beta;
  inbox.timeout = std::chrono::milliseconds(10000);
  e2e::Result r = box.bot(inbox);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"content\": \"hello world\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"task\": \"查天气\""), std::string::npos) << r.out;
}
