// register, login, whoami and logout: one row per run, and the sequences that need several runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/cfg.h"
#include "e2e/command_case.h"
#include "e2e/fixture.h"
#include "e2e/harness.h"

namespace {

using e2e::cfgFile;
using e2e::CommandCase;
using e2e::reply;
using e2e::runCase;

// The about text a register request carries when --about is absent or only blanks; the walk test
// expects whoami to print it back.
const std::string DefaultAbout = "一个自动运行的 AI 机器人";
// Logout prints this line with or without a stored token, and even when the service fails or
// cannot be reached.
const std::string LogoutDone = "✓ 本地登录信息清掉了（服务端 token 已尽量作废）\n";

// head is taken by value and returned with tail appended; for example with({"register"},
// {"--user", "u"}) gives {"register", "--user", "u"}.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The expected register body: keys in alphabetical order, agree always true and kind always "bot".
// Values are pasted in without JSON escaping, so test values must hold no quote or backslash.
std::string registerBody(const std::string& about, const std::string& city, const std::string& country,
                         const std::string& gender, const std::string& lang, const std::string& nickname,
                         const std::string& owner, const std::string& password, const std::string& username) {
  return "{\"about\":\"" + about + "\",\"agree\":true,\"city\":\"" + city + "\",\"country\":\"" + country +
         "\",\"gender\":\"" + gender + "\",\"kind\":\"bot\",\"lang\":\"" + lang + "\",\"nickname\":\"" +
         nickname + "\",\"owner\":\"" + owner + "\",\"password\":\"" + password + "\",\"username\":\"" +
         username + "\"}";
}

// The register request of user with password and the defaults of every other field.
std::string registerSent(const std::string& password, const std::string& user) {
  return "POST /api/register " + registerBody(DefaultAbout, "", "", "", "zh", "", "", password, user);
}

// Like registerBody, keys are in alphabetical order, so password comes before username.
std::string loginSent(const std::string& password, const std::string& user) {
  return "POST /api/login {\"password\":\"" + password + "\",\"username\":\"" + user + "\"}";
}

// What register prints for @user（nick）: the owner line, where the configuration went, the next step.
std::string registered(const std::string& user, const std::string& nick, const std::string& ownerLine = "",
                       const std::string& next = "tavrin") {
  // An empty ownerLine selects the line printed when no owner was given; next is the argument
  // suggested for the add step.
  return "✓ 注册好了，也登录了：@" + user + "（" + nick + "）\n" +
         (ownerLine.empty() ? "  还没写主人。想加谁：quilbo-bot find tavrin\n" : ownerLine) +
         "  配置存在：{config}\n  下一步：quilbo-bot add " + next + "\n";
}

// isBot is false here, yet the cases that use it expect the saved file to mark the account as a
// bot.
const char* const RegisteredAnswer =
    R"({"token":"tok-new","user":{"username":"mybot","nickname":"小助手","isBot":false}})";

// register ------------------------------------------------------------------------------------

TEST(Register, TextOutput) {
  // owner is what the request carries as typed; ownerLine and next are what is printed. The blank
  // case shows the owner sent with its blanks, the owner line keeping them, and the add hint
  // trimmed.
  struct Owner {
    const char* name;
    std::vector<std::string> extra;
    std::string owner;  // as sent
    std::string ownerLine, next;
  };
  const std::vector<Owner> owners = {
      {"without owner", {}, "", "", "tavrin"},
      {"owner given with @", {"--owner", "@tavrin"}, "@tavrin", "  主人：@tavrin\n", "@tavrin"},
      {"owner without @", {"--owner=tavrin"}, "tavrin", "  主人：@tavrin\n", "tavrin"},
      {"owner with blanks", {"--owner", " alice "}, " alice ", "  主人：@ alice \n", "alice"},
  };
  // Every case starts logged in as old-token and expects that token as the bearer of the register
  // request, then the new token tok-new saved with the names from the answer.
  for (const Owner& o : owners) {
    // Options after a positional are lifted in front of it.
    runCase({.name = o.name,
             .args = with({"register", "ignored", "--user", "mybot", "--pass", "secret1", "--nick", "小助手"},
                          o.extra),
             .routes = {{"POST", "/api/register", reply(200, RegisteredAnswer)}},
             .sent = {"POST /api/register " +
                      registerBody(DefaultAbout, "", "", "", "zh", "小助手", o.owner, "secret1", "mybot")},
             .out = registered("mybot", "小助手", o.ownerLine, o.next),
             .config = cfgFile("{server}", "old-token", "", "", false),
             .file = cfgFile("{server}", "tok-new", "mybot", "小助手", true),
             .bearer = "old-token"});
  }
}

// The printed names come from the server answer, not from --user or --nick, so each case expects
// the same registered line.
TEST(Register, BodyAsTyped) {
  struct Body {
    const char* name;
    std::vector<std::string> args;
    std::string body;
    std::string out;
  };
  // The cases cover blank versus non-blank about, single-dash options with =, a lone space
  // accepted as a user and password, and an explicit empty lang replacing the default "zh".
  const std::vector<Body> bodies = {
      {"about of blanks gets the default sentence",
       {"--user", "u", "--pass", "p", "--about", "   "},
       registerBody(DefaultAbout, "", "", "", "zh", "", "", "p", "u"),
       registered("mybot", "小助手")},
      {"about kept with its blanks",
       {"--user", "u", "--pass", "p", "--about", " 帮主人盯 issue "},
       registerBody(" 帮主人盯 issue ", "", "", "", "zh", "", "", "p", "u"),
       registered("mybot", "小助手")},
      {"every field",
       {"-user=u", "-pass=p", "-nick=N", "-gender=male", "-city=上海", "-country=中国", "-lang=en",
        "-owner=o"},
       registerBody(DefaultAbout, "上海", "中国", "male", "en", "N", "o", "p", "u"),
       registered("mybot", "小助手", "  主人：@o\n", "o")},
      {"a single space counts as a value",
       {"--user", " ", "--pass", " "},
       registerBody(DefaultAbout, "", "", "", "zh", "", "", " ", " "),
       registered("mybot", "小助手")},
      {"an empty lang is sent empty",
       {"--user", "u", "--pass", "p", "--lang", ""},
       registerBody(DefaultAbout, "", "", "", "", "", "", "p", "u"),
       registered("mybot", "小助手")},
  };
  for (const Body& b : bodies) {
    // No config file at the start and the server taken from the environment; an empty bearer means
    // the request carries no token.
    runCase({.name = b.name,
             .args = with({"register"}, b.args),
             .routes = {{"POST", "/api/register", reply(200, RegisteredAnswer)}},
             .sent = {"POST /api/register " + b.body},
             .out = b.out,
             .config = "",
             .file = cfgFile("{server}", "tok-new", "mybot", "小助手", true),
             .env = {{"QUILBO_BOT_SERVER", "{server}"}},
             .bearer = ""});
  }
}

TEST(Register, JsonOutput) {
  // The answer is printed back re-indented with keys sorted, unknown members such as extra
  // included, and the file is still saved.
  runCase(
      {.args = {"register", "--json", "--user", "b", "--pass", "p"},
       .routes =
           {{"POST", "/api/register",
             reply(200,
                   R"({"user":{"username":"b","nickname":"B","isBot":true},"token":"t","extra":[1,"x"]})")}},
       .sent = {registerSent("p", "b")},
       .out = "{\n  \"extra\": [\n    1,\n    \"x\"\n  ],\n  \"token\": \"t\",\n  \"user\": {\n    "
              "\"isBot\": true,\n"
              "    \"nickname\": \"B\",\n    \"username\": \"b\"\n  }\n}\n",
       .config = "",
       .file = cfgFile("{server}", "t", "b", "B", true),
       .env = {{"QUILBO_BOT_SERVER", "{server}"}},
       .bearer = ""});
}

// The file changes only when the answer has a token. A user that is not an object keeps the stored
// names and bot flag; a user object sets the bot flag, and non-string values are stored as their
// text, null as empty.
TEST(Register, AnswerShapes) {
  struct Shape {
    const char* name;
    std::string answer;
    std::string file;
    std::string user, nick;  // as printed
    std::string err{};       // a failure prints nothing else and leaves the file as it was
  };
  // A stored config with names but no token, so a kept file is distinguishable from any rewrite.
  const std::string before = cfgFile("{server}", "", "old", "旧", false);
  const std::vector<Shape> shapes = {
      {"user not an object keeps the names", R"({"token":"t9","user":"mybot"})",
       cfgFile("{server}", "t9", "old", "旧", false), "old", "旧"},
      {"no token changes nothing", R"({"user":{"username":"mybot","nickname":"N"}})", before, "", "",
       "✗ 服务器没有给 token，登录信息没有改\n"},
      {"not JSON changes nothing", "OK", before, "", "", "✗ 服务器的回答不是 JSON（200，{server}）\n"},
      {"names read leniently", R"({"token":7,"user":{"username":12,"nickname":null}})",
       cfgFile("{server}", "7", "12", "", true), "12", ""},
  };
  for (const Shape& c : shapes) {
    runCase({.name = c.name,
             .args = {"register", "--user", "mybot", "--pass", "p"},
             .routes = {{"POST", "/api/register", reply(200, c.answer)}},
             .sent = {registerSent("p", "mybot")},
             .out = c.err.empty() ? registered(c.user, c.nick) : "",
             .err = c.err,
             .status = c.err.empty() ? 0 : 1,
             .config = before,
             .file = c.file,
             .bearer = ""});
  }
}

// Each case is refused with the same message before any request, since there are no routes and no
// file gets written; --pass - reading an empty standard input counts as a missing password.
TEST(Register, MissingValues) {
  struct Missing {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Missing> cases = {
      {"nothing", {}},
      {"no password", {"--user", "u"}},
      {"no user", {"--pass", "p"}},
      {"empty user", {"--user", "", "--pass", "p"}},
      {"password from an empty standard input", {"--user", "u", "--pass", "-"}},
  };
  for (const Missing& c : cases) {
    runCase({.name = c.name,
             .args = with({"register"}, c.args),
             .err = "✗ 两个必填：--user 用户名 --pass 密码\n",
             .status = 1,
             .config = "",
             .file = "",
             .env = {{"QUILBO_BOT_SERVER", "{server}"}}});
  }
}

// An unknown option stops with status 2 and a usage text beginning with -about, before the server
// is needed; "reg" is accepted for register, and -h prints the usage with status 0.
TEST(Register, OptionsCheckedFirst) {
  e2e::Sandbox sb;
  e2e::Result r = sb.bot({"register", "--nope"});
  // rfind with position 0 only matches at the start, so comparing its result with 0 checks a
  // prefix.
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -nope\nUsage of register:\n  -about string\n", 0), 0u)
      << r.err;
  EXPECT_EQ(r.status, 2);
  r = sb.bot({"reg", "-h"});
  EXPECT_EQ(r.err.rfind("Usage of register:\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("  -lang string\n    \t语言：zh / en / 其他 (default \"zh\")\n"), std::string::npos);
  EXPECT_EQ(r.status, 0);
}

TEST(Register, ServerOptionKeptOnlyOnSuccess) {
  // The stored server is an address nobody listens on, so only the --server option can reach the
  // script server.
  const std::string before = cfgFile(e2e::closedUrl(), "", "", "", false);
  // On success the file records the --server address; on a 409 refusal it keeps the closed
  // address, and the printed error is the answer's error member.
  const std::vector<CommandCase> cases = {
      {.name = "success",
       .routes = {{"POST", "/api/register", reply(200, RegisteredAnswer)}},
       .out = registered("mybot", "小助手"),
       .file = cfgFile("{server}", "tok-new", "mybot", "小助手", true)},
      {.name = "refused",
       .routes = {{"POST", "/api/register", reply(409, R"({"error":"用户名已被占用"})")}},
       .err = "✗ 用户名已被占用\n",
       .status = 1,
       .file = before},
  };
  // Taken by value so each copy can be given the shared fields before running.
  for (CommandCase c : cases) {
    c.args = {"register", "--server", "{server}", "--user", "mybot", "--pass", "p"};
    c.sent = {registerSent("p", "mybot")};
    c.config = before;
    c.bearer = "";
    runCase(c);
  }
}

// login ---------------------------------------------------------------------------------------

TEST(Login, TextAndRecord) {
  struct Answer {
    const char* name;
    std::string answer;
    std::string out;
    std::string file;
    std::string err{};  // a failure leaves the file as it was
  };
  // Logged in as "stored" with bot flag true; every login sends that token as bearer and each
  // failure must leave this exact file.
  const std::string stored = cfgFile("{server}", "stored", "old", "旧", true);
  const std::string noToken = "✗ 服务器没有给 token，登录信息没有改\n";
  // Only a JSON true marks a bot. A null user changes only the token, keeping the old names and
  // bot marker. A missing, empty or null token and an array answer all give the same no-token
  // message.
  const std::vector<Answer> answers = {
      {"a bot", R"({"token":"t2","user":{"username":"mybot","nickname":"小助手","isBot":true}})",
       "✓ 登录了：@mybot（小助手） [机器人]\n", cfgFile("{server}", "t2", "mybot", "小助手", true)},
      {"a person", R"({"token":"t3","user":{"username":"tavrin","nickname":"塔文","isBot":false}})",
       "✓ 登录了：@tavrin（塔文）\n", cfgFile("{server}", "t3", "tavrin", "塔文", false)},
      {"isBot as a string is not true",
       R"({"token":"t4","user":{"username":"x","nickname":"X","isBot":"true"}})", "✓ 登录了：@x（X）\n",
       cfgFile("{server}", "t4", "x", "X", false)},
      {"no user object: only the token changes", R"({"token":"t5","user":null})",
       "✓ 登录了：@old（旧） [机器人]\n", cfgFile("{server}", "t5", "old", "旧", true)},
      {"no token changes nothing", R"({"user":{"username":"mybot","nickname":"N"}})", "", stored, noToken},
      {"an empty token changes nothing", R"({"token":"","user":{"username":"mybot"}})", "", stored, noToken},
      {"a null token changes nothing", R"({"token":null})", "", stored, noToken},
      {"an array changes nothing", "[]", "", stored, noToken},
      {"not JSON changes nothing", "<html>", "", stored, "✗ 服务器的回答不是 JSON（200，{server}）\n"},
  };
  for (const Answer& a : answers) {
    runCase({.name = a.name,
             .args = {"login", "--user", "mybot", "--pass", "pw"},
             .routes = {{"POST", "/api/login", reply(200, a.answer)}},
             .sent = {loginSent("pw", "mybot")},
             .out = a.out,
             .err = a.err,
             .status = a.err.empty() ? 0 : 1,
             .config = stored,
             .file = a.file,
             .bearer = "stored"});
  }
}

// Password - reads the first line of standard input: a trailing LF or CR LF is dropped, inner and
// outer blanks stay, later lines are ignored. An empty first line, no input or the null device is
// refused like a missing password.
TEST(Login, PasswordFromStandardInput) {
  const std::string answer = R"({"token":"t","user":{"username":"mybot","nickname":"N"}})";
  const e2e::Route login{"POST", "/api/login", reply(200, answer)};
  const e2e::Route reg{"POST", "/api/register", reply(200, answer)};
  const std::string loginOut = "✓ 登录了：@mybot（N）\n";
  const std::string loginRefused = "✗ 要 --user 和 --pass\n";
  const std::string registerRefused = "✗ 两个必填：--user 用户名 --pass 密码\n";
  const std::vector<std::string> loginArgs = {"login", "--user", "mybot", "--pass", "-"};
  const std::vector<std::string> registerArgs = {"register", "--user", "mybot", "--pass", "-"};
  using e2e::Stdin;
  const std::vector<CommandCase> cases = {
      {.name = "a line",
       .args = loginArgs,
       .routes = {login},
       .sent = {loginSent("s3cret", "mybot")},
       .out = loginOut,
       .in = Stdin::Pipe,
       .input = "s3cret\n"},
      {.name = "no final newline",
       .args = loginArgs,
       .routes = {login},
       .sent = {loginSent("s3cret", "mybot")},
       .out = loginOut,
       .in = Stdin::Pipe,
       .input = "s3cret"},
      {.name = "CR LF, only the first line, blanks kept",
       .args = loginArgs,
       .routes = {login},
       .sent = {loginSent(" pa ss ", "mybot")},
       .out = loginOut,
       .in = Stdin::Pipe,
       .input = " pa ss \r\nsecond\n"},
      {.name = "register too",
       .args = registerArgs,
       .routes = {reg},
       .sent = {registerSent("hunter2secret", "mybot")},
       .out = registered("mybot", "N"),
       .in = Stdin::Pipe,
       .input = "hunter2secret\n"},
      {.name = "an empty line",
       .args = loginArgs,
       .err = loginRefused,
       .status = 1,
       .in = Stdin::Pipe,
       .input = "\nlater\n"},
      {.name = "nothing piped", .args = loginArgs, .err = loginRefused, .status = 1, .in = Stdin::Pipe},
      {.name = "the null device", .args = loginArgs, .err = loginRefused, .status = 1, .in = Stdin::DevNull},
      {.name = "register, empty line",
       .args = registerArgs,
       .err = registerRefused,
       .status = 1,
       .in = Stdin::Pipe,
       .input = "\r\n"},
  };
  // None of these cases has a stored config; the server comes from the environment and no bearer
  // is sent.
  for (CommandCase c : cases) {
    c.config = "";
    c.env = {{"QUILBO_BOT_SERVER", "{server}"}};
    c.bearer = "";
    runCase(c);
  }
}

TEST(Login, MissingValues) {
  // "--user=" gives an empty user, which counts as missing just like an absent option.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--user", "u"}, {"--pass", "p"}, {"--user=", "--pass=p"}};
  for (const auto& args : cases) {
    // Each case is named by its printed argument list, since the list is the only thing that
    // differs.
    runCase({.name = testing::PrintToString(args),
             .args = with({"login"}, args),
             .err = "✗ 要 --user 和 --pass\n",
             .status = 1,
             .config = "",
             .file = ""});
  }
}

// The --server value ends in a slash, yet the request still goes to /api/login; the 401 message is
// taken from the answer's error member.
TEST(Login, RefusedLeavesFileAsItWas) {
  // Deliberately not in the form save writes, so that any rewrite would show.
  const std::string before = "{\"server\":\"{server}\", \"token\":\"keep\", \"user\":\"old\"}";
  runCase({.args = {"login", "--user", "mybot", "--pass", "wrong", "--server", "{server}/"},
           .routes = {{"POST", "/api/login", reply(401, R"({"error":"用户名或密码不对"})")}},
           .sent = {loginSent("wrong", "mybot")},
           .err = "✗ 用户名或密码不对\n",
           .status = 1,
           .config = before,
           .file = before,
           .bearer = "keep"});
}

// The stored server is closed, so the later whoami, run without --server, reaches the script
// server only if login saved the address it was given.
TEST(Login, ServerOptionStaysInForce) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  srv.on("POST", "/api/login",
         reply(200, R"({"token":"t","user":{"username":"mybot","nickname":"N","isBot":true}})"));
  srv.on("GET", "/api/me", reply(200, R"({"username":"mybot","nickname":"N","isBot":true})"));
  sb.write(sb.configPath(), cfgFile(e2e::closedUrl(), "", "", "", false));
  e2e::Result r = sb.bot({"login", "--user", "mybot", "--pass", "pw", "--server", srv.url()});
  EXPECT_EQ(r.status, 0) << r.err;
  r = sb.bot({"whoami"});
  EXPECT_EQ(r.out, "@mybot（N） [机器人]\n  好友 0 个 · 服务器 " + srv.url() + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<e2e::Received> got = srv.requests();
  ASSERT_EQ(got.size(), 2u);
  // The second request is whoami's, and it must carry the token t that login saved.
  e2e::expectRequest(got[1], "GET", "/api/me", "", "t");
}

TEST(Login, JsonOutput) {
  // The user in the answer has no nickname, so the saved nickname is empty; the output is the
  // answer with sorted keys.
  runCase(
      {.args = {"login", "--user", "b", "--json", "--pass", "p"},
       .routes = {{"POST", "/api/login",
                   reply(200, R"({"user":{"username":"b","isBot":true},"token":"t"})")}},
       .sent = {loginSent("p", "b")},
       .out =
           "{\n  \"token\": \"t\",\n  \"user\": {\n    \"isBot\": true,\n    \"username\": \"b\"\n  }\n}\n",
       .config = "",
       .file = cfgFile("{server}", "t", "b", "", true),
       .env = {{"QUILBO_BOT_SERVER", "{server}"}},
       .bearer = ""});
}

// whoami --------------------------------------------------------------------------------------

TEST(Whoami, NotLoggedIn) {
  // Both words run whoami; names are stored but the token is empty, so the command refuses without
  // sending anything.
  for (const char* word : {"whoami", "me"}) {
    runCase({.name = word,
             .args = {word},
             .err = e2e::NotLoggedIn,
             .status = 1,
             .config = cfgFile("{server}", "", "mybot", "N", true)});
  }
}

TEST(Whoami, Output) {
  struct Account {
    const char* name;
    std::string answer;
    std::string out;
    std::string user, nick;
    bool isBot;
  };
  // A user member that is an object, even an empty one, is the account; otherwise the top level
  // is. The about line appears only when non-empty; an owner is printed after an added @ even when
  // it already starts with one, and is omitted when empty; friends are counted only in an array.
  const std::vector<Account> accounts = {
      {"account in user",
       R"({"user":{"username":"mybot","nickname":"新昵称","isBot":true,"botAbout":"盯 issue","botOwner":"@tavrin","friends":[{},{}]},"username":"top"})",
       "@mybot（新昵称） [机器人]\n  盯 issue\n  主人：@@tavrin\n  好友 2 个 · 服务器 {server}//\n", "mybot",
       "新昵称", true},
      {"account at the top level",
       R"({"username":"tavrin","nickname":"塔文","isBot":false,"friends":[1,2,3]})",
       "@tavrin（塔文）\n  好友 3 个 · 服务器 {server}//\n", "tavrin", "塔文", false},
      {"friends missing", R"({"user":{"username":"b","nickname":"B","botAbout":"","botOwner":""}})",
       "@b（B）\n  好友 0 个 · 服务器 {server}//\n", "b", "B", false},
      {"friends not an array", R"({"username":"b","nickname":"B","friends":"5","botOwner":"tavrin"})",
       "@b（B）\n  主人：@tavrin\n  好友 0 个 · 服务器 {server}//\n", "b", "B", false},
      {"an empty user object is the account", R"({"user":{},"username":"top","nickname":"T"})",
       "@（）\n  好友 0 个 · 服务器 {server}//\n", "", "", false},
      {"user not an object", R"({"user":"x","username":"top","nickname":"T","isBot":true})",
       "@top（T） [机器人]\n  好友 0 个 · 服务器 {server}//\n", "top", "T", true},
  };
  // The extra positional is ignored. The stored server ends in two slashes: printed as stored,
  // while the request path stays /api/me. Names and bot flag in the file are replaced by the
  // answer's.
  for (const Account& a : accounts) {
    // Trailing slashes on the stored server: shown as stored, stripped in the URL.
    runCase({.name = a.name,
             .args = {"whoami", "extra"},
             .routes = {{"GET", "/api/me", reply(200, a.answer)}},
             .sent = {"GET /api/me"},
             .out = a.out,
             .config = cfgFile("{server}//", "tok", "stale", "旧昵称", true),
             .file = cfgFile("{server}//", "tok", a.user, a.nick, a.isBot)});
  }
}

TEST(Whoami, JsonPrintsAccountAndRefreshesNames) {
  // Only the account object is printed, not the whole answer, so ok is dropped; the new nickname
  // and bot flag are saved.
  runCase(
      {.args = {"me", "--json"},
       .routes =
           {{"GET", "/api/me",
             reply(200,
                   R"({"ok":true,"user":{"username":"mybot","nickname":"新","isBot":true,"friends":[]}})")}},
       .sent = {"GET /api/me"},
       .out = "{\n  \"friends\": [],\n  \"isBot\": true,\n  \"nickname\": \"新\",\n  \"username\": "
              "\"mybot\"\n}\n",
       .config = cfgFile("{server}", "tok", "mybot", "旧", false),
       .file = cfgFile("{server}", "tok", "mybot", "新", true)});
}

TEST(Whoami, RefusedChangesNothing) {
  const std::string before = cfgFile("{server}", "tok", "mybot", "N", true);
  // A 401 prints the answer's error member, exits 1 and leaves the file untouched.
  runCase({.args = {"whoami"},
           .routes = {{"GET", "/api/me", reply(401, R"({"error":"登录过期了"})")}},
           .sent = {"GET /api/me"},
           .err = "✗ 登录过期了\n",
           .status = 1,
           .config = before,
           .file = before});
}

// whoami saves the names only when they changed: the same answer twice leaves the file as it was,
// inode and bytes, and a new nickname replaces it.
TEST(Whoami, SavesOnlyWhatChanged) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  // Three answers in order: the first two identical, the third with a new nickname.
  srv.sequence("GET", "/api/me",
               {reply(200, R"({"username":"mybot","nickname":"N","isBot":true})"),
                reply(200, R"({"username":"mybot","nickname":"N","isBot":true})"),
                reply(200, R"({"username":"mybot","nickname":"新昵称","isBot":true})")});
  // The stored nickname differs from the first answer, so the first run has something to save.
  sb.write(sb.configPath(), cfgFile(srv.url(), "tok", "mybot", "旧", true));
  // A save must give the file a new inode, so comparing inodes before and after each run tells
  // whether the file was rewritten.
  auto inode = [&sb]() {
    struct stat st {};
    EXPECT_EQ(::stat(sb.configPath().c_str(), &st), 0);
    return st.st_ino;
  };
  struct Step {
    const char* name;
    std::string nick;
    bool sameFile;
  };
  // sameFile is false for the first and third runs, where the nickname changes, and true for the
  // second, which repeats the stored names.
  const Step steps[] = {
      {"a stale nickname", "N", false}, {"the same answer", "N", true}, {"a new nickname", "新昵称", false}};
  for (const Step& run : steps) {
    SCOPED_TRACE(run.name);
    ino_t before = inode();
    e2e::Result r = sb.bot({"whoami"});
    EXPECT_EQ(r.out, "@mybot（" + run.nick + "） [机器人]\n  好友 0 个 · 服务器 " + srv.url() + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sb.read(sb.configPath()), cfgFile(srv.url(), "tok", "mybot", run.nick, true));
    EXPECT_EQ(inode() == before, run.sameFile);
    struct stat st {};
    ASSERT_EQ(::stat(sb.configPath().c_str(), &st), 0);
    // Masking with 07777 keeps the permission and special bits, so every run must leave the file
    // readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// logout --------------------------------------------------------------------------------------

TEST(Logout, NotLoggedInSendsNothing) {
  // No token is stored and no routes exist, so nothing is sent; the file is still rewritten in
  // full form with an empty token, an empty nickname and bot flag false.
  runCase({.args = {"logout"},
           .out = LogoutDone,
           .config = "{\"server\":\"{server}\",\"user\":\"mybot\"}",
           .file = cfgFile("{server}", "", "mybot", "", false)});
}

TEST(Logout, ClearedTokenSentOnceNeverAgain) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  srv.on("POST", "/api/logout", reply(200, "{}"));
  sb.write(sb.configPath(), cfgFile(srv.url(), "tok-to-drop", "mybot", "小助手", true));
  // logout parses nothing: -h and anything else are ignored.
  e2e::Result r = sb.bot({"logout", "-h", "--json"});
  EXPECT_EQ(r.out, LogoutDone);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Only the token is cleared; server, user, nickname and bot flag stay.
  EXPECT_EQ(sb.read(sb.configPath()), cfgFile(srv.url(), "", "mybot", "小助手", true));
  std::vector<e2e::Received> got = srv.requests();
  ASSERT_EQ(got.size(), 1u);
  // The one logout request carries the token being dropped as bearer.
  e2e::expectRequest(got[0], "POST", "/api/logout", "", "tok-to-drop");

  // The config command then shows the not-logged-in marker in place of a token, and a second
  // logout prints the same line without sending anything.
  r = sb.bot({"config"});
  EXPECT_EQ(r.out, "服务器：" + srv.url() +
                       "\n用户：@mybot\n昵称：小助手\n机器人：true\nToken：（未登录）\n配置：" +
                       sb.configPath() + "\n");
  r = sb.bot({"whoami"});
  EXPECT_EQ(r.err, e2e::NotLoggedIn);
  r = sb.bot({"logout"});
  EXPECT_EQ(r.out, LogoutDone);
  EXPECT_EQ(srv.requests().size(), 1u) << "nothing is sent after the logout";
}

TEST(Logout, ServiceFailureIgnored) {
  const std::string dead = e2e::closedUrl();
  // An error status, a non-JSON answer and an unreachable server all end the same way: the token
  // is cleared, LogoutDone is printed and the status is 0.
  const std::vector<CommandCase> cases = {
      {.name = "error status",
       .routes = {{"POST", "/api/logout", reply(500, R"({"error":"boom"})")}},
       .sent = {"POST /api/logout"},
       .config = cfgFile("{server}", "tok", "mybot", "N", true),
       .file = cfgFile("{server}", "", "mybot", "N", true)},
      {.name = "not JSON",
       .routes = {{"POST", "/api/logout", reply(200, "bye")}},
       .sent = {"POST /api/logout"},
       .config = cfgFile("{server}", "tok", "mybot", "N", true),
       .file = cfgFile("{server}", "", "mybot", "N", true)},
      {.name = "unreachable",
       .config = cfgFile(dead, "tok", "mybot", "N", true),
       .file = cfgFile(dead, "", "mybot", "N", true)},
  };
  for (CommandCase c : cases) {
    c.args = {"logout"};
    c.out = LogoutDone;
    runCase(c);
  }
}

// A full disk: register and login fail and keep the old file; whoami goes on without saving; logout
// still asks the service to drop the token, then fails, since the file still holds it.
TEST(Account, FullDisk) {
  const std::string fresh = cfgFile("{server}", "", "", "", false);
  const std::string stored = cfgFile("{server}", "old", "u", "", false);
  const std::string named = cfgFile("{server}", "tok", "mybot", "旧", true);
  const std::string loggedIn = cfgFile("{server}", "tok", "mybot", "N", true);
  // register and login report the failed save with status 1 and keep the old file; whoami prints
  // and exits 0; logout sends its request first, then fails because the token could not be
  // cleared, and fails too when there is no token at all.
  const std::vector<CommandCase> cases = {
      {.name = "register",
       .args = {"register", "--user", "mybot", "--pass", "p"},
       .routes = {{"POST", "/api/register", reply(200, RegisteredAnswer)}},
       .sent = {registerSent("p", "mybot")},
       .err = "✗ 注册成功但配置存不下来：{config}: File too large\n",
       .status = 1,
       .config = fresh,
       .file = fresh,
       .bearer = ""},
      {.name = "login",
       .args = {"login", "--user", "u", "--pass", "p"},
       .routes = {{"POST", "/api/login", reply(200, R"({"token":"t"})")}},
       .sent = {loginSent("p", "u")},
       .err = "✗ 登录成功但配置存不下来：{config}: File too large\n",
       .status = 1,
       .config = stored,
       .file = stored,
       .bearer = "old"},
      {.name = "whoami prints and ignores the failed save",
       .args = {"whoami"},
       .routes = {{"GET", "/api/me", reply(200, R"({"username":"mybot","nickname":"新"})")}},
       .sent = {"GET /api/me"},
       .out = "@mybot（新）\n  好友 0 个 · 服务器 {server}\n",
       .config = named,
       .file = named},
      {.name = "logout sends the request, then fails",
       .args = {"logout"},
       .routes = {{"POST", "/api/logout", reply(200, "{}")}},
       .sent = {"POST /api/logout"},
       .err = "✗ 本地登录信息清不掉：{config}: File too large\n",
       .status = 1,
       .config = loggedIn,
       .file = loggedIn},
      {.name = "logout without a token fails too",
       .args = {"logout"},
       .err = "✗ 本地登录信息清不掉：{config}: File too large\n",
       .status = 1,
       .config = fresh,
       .file = fresh},
  };
  for (CommandCase c : cases) {
    c.noFileSpace = true;
    runCase(c);
  }
}

// The whole round against quilbo-server ------------------------------------------------------

TEST(AccountWalk, AgainstQuilboServer) {
  // A real server is started in the sandbox directory; a port above zero shows it started, and the
  // environment points the bot at it.
  e2e::Sandbox sb;
  e2e::QuilboServer server(sb.dir());
  ASSERT_GT(server.port(), 0);
  sb.env()["QUILBO_BOT_SERVER"] = server.url();

  e2e::Result r = sb.bot({"register", "--user", "walkbot", "--pass", "fabled482", "--nick", "走走"});
  EXPECT_EQ(
      r.out,
      "✓ 注册好了，也登录了：@walkbot（走走）\n  还没写主人。想加谁：quilbo-bot find tavrin\n  配置存在：" +
          sb.configPath() + "\n  下一步：quilbo-bot add tavrin\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The saved file is decoded to check each field, since the token the server issued is not known
  // in advance.
  config::cfg saved = config::decodeCfg(sb.read(sb.configPath()), config::cfg{});
  EXPECT_EQ(saved.Server, server.url());
  EXPECT_FALSE(saved.Token.empty());
  EXPECT_EQ(saved.User, "walkbot");
  EXPECT_EQ(saved.Nick, "走走");
  EXPECT_TRUE(saved.IsBot);

  const std::string me =
      "@walkbot（走走） [机器人]\n  " + DefaultAbout + "\n  好友 0 个 · 服务器 " + server.url() + "\n";
  r = sb.bot({"whoami"});
  EXPECT_EQ(r.out, me);
  EXPECT_EQ(r.status, 0) << r.err;

  // Registering a taken name fails; only the error prefix is checked because the message comes
  // from the server.
  r = sb.bot({"register", "--user", "walkbot", "--pass", "another1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("✗ ", 0), 0u) << r.err;

  r = sb.bot({"logout"});
  EXPECT_EQ(r.out, LogoutDone);
  EXPECT_EQ(r.status, 0);
  r = sb.bot({"whoami"});
  EXPECT_EQ(r.err, e2e::NotLoggedIn);

  // The service has dropped the old token too.
  sb.write(sb.dir() + "/old.json", cfgFile(server.url(), saved.Token, "walkbot", "走走", true));
  e2e::Run old;
  old.args = {"whoami"};
  // This environment variable makes the bot read and write the given config path instead of the
  // sandbox default.
  old.env["QUILBO_BOT_CONFIG"] = sb.dir() + "/old.json";
  r = sb.bot(old);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("✗ ", 0), 0u) << r.err;

  // A wrong password fails and the file stays as logout left it: empty token, names and bot flag
  // kept.
  r = sb.bot({"login", "--user", "walkbot", "--pass", "wrong-password"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("✗ ", 0), 0u) << r.err;
  EXPECT_EQ(sb.read(sb.configPath()), cfgFile(server.url(), "", "walkbot", "走走", true));

  // Logging in with the password from standard input restores the session, and me prints the same
  // account as before.
  e2e::Run login;
  login.args = {"login", "--user", "walkbot", "--pass", "-"};
  login.in = e2e::Stdin::Pipe;
  login.input = "fabled482\n";
  r = sb.bot(login);
  EXPECT_EQ(r.out, "✓ 登录了：@walkbot（走走） [机器人]\n");
  EXPECT_EQ(r.status, 0) << r.err;

  r = sb.bot({"me"});
  EXPECT_EQ(r.out, me);
  EXPECT_EQ(r.status, 0) << r.err;

  r = sb.bot({"logout"});
  // The JSON answer is parsed rather than compared, since the token differs each run; it must hold
  // a non-empty token and the registered username.
  r = sb.bot({"login", "--user", "walkbot", "--pass", "fabled482", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  json::Value answer;
  std::string err;
  ASSERT_TRUE(json::parseJSON(r.out, &answer, &err)) << r.out;
  EXPECT_FALSE(json::str(json::member(answer, "token")).empty());
  EXPECT_EQ(json::str(json::member(json::member(answer, "user"), "username")), "walkbot");
}

}  // namespace
