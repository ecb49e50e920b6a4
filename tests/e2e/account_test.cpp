#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cfg.h"
#include "e2e/harness.h"

namespace {

const std::string DefaultAbout = "一个自动运行的 AI 机器人";
const std::string NotLoggedInErr =
    "✗ 还没登录。先跑：quilbo-bot login --user 名字 --pass 密码\n  （第一次用先 register，见 quilbo-bot help）\n";
const std::string LogoutDone = "✓ 本地登录信息清掉了（服务端 token 已尽量作废）\n";
// Nothing listens on port 9 of the loopback: a request there would fail at once.
const std::string DeadServer = "http://127.0.0.1:9";

std::string cfgFile(const std::string& server, const std::string& token, const std::string& user,
                    const std::string& nick, bool isBot) {
  config::cfg c;
  c.Server = server;
  c.Token = token;
  c.User = user;
  c.Nick = nick;
  c.IsBot = isBot;
  return config::encodeCfg(c);
}

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The request as the client must send it: one of each header, the bearer token only when stored.
void expectRequest(const e2e::Received& q, const std::string& method, const std::string& target,
                   const std::string& body, const std::string& token) {
  EXPECT_EQ(q.method, method);
  EXPECT_EQ(q.target, target);
  EXPECT_EQ(q.body, body);
  EXPECT_EQ(q.header("content-type"), "application/json");
  EXPECT_EQ(q.header("accept"), "application/json");
  EXPECT_EQ(q.header("user-agent"), "quilbo-bot/1.1.0");
  if (token.empty()) {
    EXPECT_EQ(q.headerCount("authorization"), 0u);
  } else {
    EXPECT_EQ(q.headerCount("authorization"), 1u);
    EXPECT_EQ(q.header("authorization"), "Bearer " + token);
  }
}

// Runs the client with standard input limited to zero-byte files, so that every save fails the
// way a full disk makes it fail.
e2e::Result botWithoutFileSpace(e2e::Sandbox& sb, const std::vector<std::string>& args) {
  e2e::Run run;
  run.args = {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", e2e::botBin()};
  run.args.insert(run.args.end(), args.begin(), args.end());
  return sb.exec("/bin/sh", run);
}

std::string registerBody(const std::string& about, const std::string& city, const std::string& country,
                         const std::string& gender, const std::string& lang, const std::string& nickname,
                         const std::string& owner, const std::string& password, const std::string& username) {
  return "{\"about\":\"" + about + "\",\"agree\":true,\"city\":\"" + city + "\",\"country\":\"" + country +
         "\",\"gender\":\"" + gender + "\",\"kind\":\"bot\",\"lang\":\"" + lang + "\",\"nickname\":\"" + nickname +
         "\",\"owner\":\"" + owner + "\",\"password\":\"" + password + "\",\"username\":\"" + username + "\"}";
}

e2e::Reply reply(int status, std::string body) {
  e2e::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

const char* const RegisteredAnswer =
    R"({"token":"tok-new","user":{"username":"mybot","nickname":"小助手","isBot":false}})";

// register ------------------------------------------------------------------------------------

TEST(Register, TextOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string owner;  // as sent
    std::string ownerLine, next;
  };
  const std::vector<Case> cases = {
      {"without owner", {}, "", "  还没写主人。想加谁：quilbo-bot find tavrin\n", "tavrin"},
      {"owner given with @", {"--owner", "@tavrin"}, "@tavrin", "  主人：@tavrin\n", "@tavrin"},
      {"owner without @", {"--owner=tavrin"}, "tavrin", "  主人：@tavrin\n", "tavrin"},
      {"owner with blanks", {"--owner", " alice "}, " alice ", "  主人：@ alice \n", "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    srv.on("POST", "/api/register", reply(200, RegisteredAnswer));
    sb.write(sb.configPath(), cfgFile(srv.url(), "old-token", "", "", false));
    // Options after a positional are lifted in front of it.
    e2e::Result r = sb.bot(with({"register", "ignored", "--user", "mybot", "--pass", "secret1", "--nick", "小助手"}, c.extra));
    EXPECT_EQ(r.out, "✓ 注册好了，也登录了：@mybot（小助手）\n" + c.ownerLine + "  配置存在：" + sb.configPath() +
                         "\n  下一步：quilbo-bot add " + c.next + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::vector<e2e::Received> got = srv.requests();
    ASSERT_EQ(got.size(), 1u);
    expectRequest(got[0], "POST", "/api/register",
                  registerBody(DefaultAbout, "", "", "", "zh", "小助手", c.owner, "secret1", "mybot"), "old-token");
    EXPECT_EQ(sb.read(sb.configPath()), cfgFile(srv.url(), "tok-new", "mybot", "小助手", true));
  }
}

TEST(Register, BodyAsTyped) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"about of blanks gets the default sentence", {"--user", "u", "--pass", "p", "--about", "   "},
       registerBody(DefaultAbout, "", "", "", "zh", "", "", "p", "u")},
      {"about kept with its blanks", {"--user", "u", "--pass", "p", "--about", " 帮主人盯 issue "},
       registerBody(" 帮主人盯 issue ", "", "", "", "zh", "", "", "p", "u")},
      {"every field", {"-user=u", "-pass=p", "-nick=N", "-gender=male", "-city=上海", "-country=中国", "-lang=en", "-owner=o"},
       registerBody(DefaultAbout, "上海", "中国", "male", "en", "N", "o", "p", "u")},
      {"a single space counts as a value", {"--user", " ", "--pass", " "},
       registerBody(DefaultAbout, "", "", "", "zh", "", "", " ", " ")},
      {"an empty lang is sent empty", {"--user", "u", "--pass", "p", "--lang", ""},
       registerBody(DefaultAbout, "", "", "", "", "", "", "p", "u")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    srv.on("POST", "/api/register", reply(200, RegisteredAnswer));
    sb.env()["QUILBO_BOT_SERVER"] = srv.url();
    e2e::Result r = sb.bot(with({"register"}, c.args));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<e2e::Received> got = srv.requests();
    ASSERT_EQ(got.size(), 1u);
    expectRequest(got[0], "POST", "/api/register", c.body, "");
  }
}

TEST(Register, JsonOutput) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  srv.on("POST", "/api/register",
         reply(200, R"({"user":{"username":"b","nickname":"B","isBot":true},"token":"t","extra":[1,"x"]})"));
  sb.env()["QUILBO_BOT_SERVER"] = srv.url();
  e2e::Result r = sb.bot({"register", "--json", "--user", "b", "--pass", "p"});
  EXPECT_EQ(r.out,
            "{\n  \"extra\": [\n    1,\n    \"x\"\n  ],\n  \"token\": \"t\",\n  \"user\": {\n    \"isBot\": true,\n"
            "    \"nickname\": \"B\",\n    \"username\": \"b\"\n  }\n}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.read(sb.configPath()), cfgFile(srv.url(), "t", "b", "B", true));
}

TEST(Register, AnswerShapes) {
  struct Case {
    const char* name;
    std::string answer;
    std::string file;  // with SERVER standing for the server's URL
    std::string out1;  // first output line
  };
  const std::vector<Case> cases = {
      {"user not an object keeps the names", R"({"token":"t9","user":"mybot"})",
       cfgFile("SERVER", "t9", "old", "旧", false), "✓ 注册好了，也登录了：@old（旧）\n"},
      {"no token logs out", R"({"user":{"username":"mybot","nickname":"N"}})",
       cfgFile("SERVER", "", "mybot", "N", true), "✓ 注册好了，也登录了：@mybot（N）\n"},
      {"not JSON is an empty object", "OK", cfgFile("SERVER", "", "old", "旧", false),
       "✓ 注册好了，也登录了：@old（旧）\n"},
      {"names read leniently", R"({"token":7,"user":{"username":12,"nickname":null}})",
       cfgFile("SERVER", "7", "12", "", true), "✓ 注册好了，也登录了：@12（）\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    srv.on("POST", "/api/register", reply(200, c.answer));
    sb.write(sb.configPath(), cfgFile(srv.url(), "", "old", "旧", false));
    e2e::Result r = sb.bot({"register", "--user", "mybot", "--pass", "p"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.out1);
    std::string want = c.file;
    want.replace(want.find("SERVER"), 6, srv.url());
    EXPECT_EQ(sb.read(sb.configPath()), want);
  }
}

TEST(Register, MissingValues) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"no password", {"--user", "u"}},
      {"no user", {"--pass", "p"}},
      {"empty user", {"--user", "", "--pass", "p"}},
      {"password from an empty standard input", {"--user", "u", "--pass", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    sb.env()["QUILBO_BOT_SERVER"] = srv.url();
    e2e::Result r = sb.bot(with({"register"}, c.args));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "✗ 两个必填：--user 用户名 --pass 密码\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(srv.requests().empty());
    EXPECT_FALSE(sb.exists(sb.configPath()));
  }
}

TEST(Register, OptionsCheckedFirst) {
  e2e::Sandbox sb;
  e2e::Result r = sb.bot({"register", "--nope"});
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -nope\nUsage of register:\n  -about string\n", 0), 0u) << r.err;
  EXPECT_EQ(r.status, 2);
  r = sb.bot({"reg", "-h"});
  EXPECT_EQ(r.err.rfind("Usage of register:\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("  -lang string\n    \t语言：zh / en / 其他 (default \"zh\")\n"), std::string::npos);
  EXPECT_EQ(r.status, 0);
}

TEST(Register, ServerOptionKeptOnlyOnSuccess) {
  struct Case {
    const char* name;
    e2e::Reply answer;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"success", reply(200, RegisteredAnswer), 0, ""},
      {"refused", reply(409, R"({"error":"用户名已被占用"})"), 1, "✗ 用户名已被占用\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    srv.on("POST", "/api/register", c.answer);
    const std::string before = cfgFile(DeadServer, "", "", "", false);
    sb.write(sb.configPath(), before);
    e2e::Result r = sb.bot({"register", "--server", srv.url(), "--user", "mybot", "--pass", "p"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(sb.read(sb.configPath()),
              c.status == 0 ? cfgFile(srv.url(), "tok-new", "mybot", "小助手", true) : before);
  }
}

TEST(Register, SaveFailure) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  srv.on("POST", "/api/register", reply(200, RegisteredAnswer));
  const std::string before = cfgFile(srv.url(), "", "", "", false);
  sb.write(sb.configPath(), before);
  e2e::Result r = botWithoutFileSpace(sb, {"register", "--user", "mybot", "--pass", "p"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ 注册成功但配置存不下来：" + sb.configPath() + ": File too large\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(sb.read(sb.configPath()), before);
}

// login ---------------------------------------------------------------------------------------

TEST(Login, TextAndRecord) {
  struct Case {
    const char* name;
    std::string answer;
    std::string out;
    std::string file;  // SERVER stands for the server's URL
  };
  const std::vector<Case> cases = {
      {"a bot", R"({"token":"t2","user":{"username":"mybot","nickname":"小助手","isBot":true}})",
       "✓ 登录了：@mybot（小助手） [机器人]\n", cfgFile("SERVER", "t2", "mybot", "小助手", true)},
      {"a person", R"({"token":"t3","user":{"username":"tavrin","nickname":"塔文","isBot":false}})",
       "✓ 登录了：@tavrin（塔文）\n", cfgFile("SERVER", "t3", "tavrin", "塔文", false)},
      {"isBot as a string is not true", R"({"token":"t4","user":{"username":"x","nickname":"X","isBot":"true"}})",
       "✓ 登录了：@x（X）\n", cfgFile("SERVER", "t4", "x", "X", false)},
      {"no user object: only the token changes", R"({"token":"t5","user":null})",
       "✓ 登录了：@old（旧） [机器人]\n", cfgFile("SERVER", "t5", "old", "旧", true)},
      {"no token: logged out", R"({"user":{"username":"mybot","nickname":"N"}})", "✓ 登录了：@mybot（N）\n",
       cfgFile("SERVER", "", "mybot", "N", false)},
      {"not JSON", "<html>", "✓ 登录了：@old（旧） [机器人]\n", cfgFile("SERVER", "", "old", "旧", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    srv.on("POST", "/api/login", reply(200, c.answer));
    sb.write(sb.configPath(), cfgFile(srv.url(), "stored", "old", "旧", true));
    e2e::Result r = sb.bot({"login", "--user", "mybot", "--pass", "pw"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::vector<e2e::Received> got = srv.requests();
    ASSERT_EQ(got.size(), 1u);
    expectRequest(got[0], "POST", "/api/login", R"({"password":"pw","username":"mybot"})", "stored");
    std::string want = c.file;
    want.replace(want.find("SERVER"), 6, srv.url());
    EXPECT_EQ(sb.read(sb.configPath()), want);
  }
}

TEST(Login, PasswordFromStandardInput) {
  struct Case {
    const char* name;
    std::string command;
    e2e::Stdin in;
    std::string input;
    std::string sent;  // empty: refused before sending
  };
  const std::vector<Case> cases = {
      {"a line", "login", e2e::Stdin::Pipe, "s3cret\n", "s3cret"},
      {"no final newline", "login", e2e::Stdin::Pipe, "s3cret", "s3cret"},
      {"CR LF, only the first line, blanks kept", "login", e2e::Stdin::Pipe, " pa ss \r\nsecond\n", " pa ss "},
      {"register too", "register", e2e::Stdin::Pipe, "hunter2secret\n", "hunter2secret"},
      {"an empty line", "login", e2e::Stdin::Pipe, "\nlater\n", ""},
      {"nothing piped", "login", e2e::Stdin::Pipe, "", ""},
      {"the null device", "login", e2e::Stdin::DevNull, "", ""},
      {"register, empty line", "register", e2e::Stdin::Pipe, "\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    srv.on("POST", "/api/login", reply(200, R"({"token":"t","user":{"username":"mybot","nickname":"N"}})"));
    srv.on("POST", "/api/register", reply(200, R"({"token":"t","user":{"username":"mybot","nickname":"N"}})"));
    sb.env()["QUILBO_BOT_SERVER"] = srv.url();
    e2e::Run run;
    run.args = {c.command, "--user", "mybot", "--pass", "-"};
    run.in = c.in;
    run.input = c.input;
    run.timeout = std::chrono::milliseconds(10000);
    e2e::Result r = sb.bot(run);
    EXPECT_FALSE(r.timedOut);
    std::vector<e2e::Received> got = srv.requests();
    if (c.sent.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.command == "login" ? "✗ 要 --user 和 --pass\n" : "✗ 两个必填：--user 用户名 --pass 密码\n");
      EXPECT_TRUE(got.empty());
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(got.size(), 1u);
    client::Value body;
    std::string err;
    ASSERT_TRUE(client::parseJSON(got[0].body, &body, &err)) << err;
    EXPECT_EQ(client::str(client::member(body, "password")), c.sent);
  }
}

TEST(Login, MissingValues) {
  const std::vector<std::vector<std::string>> cases = {{}, {"--user", "u"}, {"--pass", "p"}, {"--user=", "--pass=p"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    e2e::Sandbox sb;
    e2e::Result r = sb.bot(with({"login"}, args));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "✗ 要 --user 和 --pass\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(sb.exists(sb.configPath()));
  }
}

TEST(Login, RefusedLeavesFileAsItWas) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  srv.on("POST", "/api/login", reply(401, R"({"error":"用户名或密码不对"})"));
  // Deliberately not in the form save writes, so that any rewrite would show.
  const std::string before = "{\"server\":\"" + srv.url() + "\", \"token\":\"keep\", \"user\":\"old\"}";
  sb.write(sb.configPath(), before);
  e2e::Result r = sb.bot({"login", "--user", "mybot", "--pass", "wrong", "--server", srv.url() + "/"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ 用户名或密码不对\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(sb.read(sb.configPath()), before);
}

TEST(Login, ServerOptionStaysInForce) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  srv.on("POST", "/api/login", reply(200, R"({"token":"t","user":{"username":"mybot","nickname":"N","isBot":true}})"));
  srv.on("GET", "/api/me", reply(200, R"({"username":"mybot","nickname":"N","isBot":true})"));
  sb.write(sb.configPath(), cfgFile(DeadServer, "", "", "", false));
  e2e::Result r = sb.bot({"login", "--user", "mybot", "--pass", "pw", "--server", srv.url()});
  EXPECT_EQ(r.status, 0) << r.err;
  r = sb.bot({"whoami"});
  EXPECT_EQ(r.out, "@mybot（N） [机器人]\n  好友 0 个 · 服务器 " + srv.url() + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<e2e::Received> got = srv.requests();
  ASSERT_EQ(got.size(), 2u);
  expectRequest(got[1], "GET", "/api/me", "", "t");
}

TEST(Login, JsonOutput) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  srv.on("POST", "/api/login", reply(200, R"({"user":{"username":"b","isBot":true},"token":"t"})"));
  sb.env()["QUILBO_BOT_SERVER"] = srv.url();
  e2e::Result r = sb.bot({"login", "--user", "b", "--json", "--pass", "p"});
  EXPECT_EQ(r.out, "{\n  \"token\": \"t\",\n  \"user\": {\n    \"isBot\": true,\n    \"username\": \"b\"\n  }\n}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.read(sb.configPath()), cfgFile(srv.url(), "t", "b", "", true));
}

TEST(Login, SaveFailure) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  srv.on("POST", "/api/login", reply(200, R"({"token":"t"})"));
  const std::string before = cfgFile(srv.url(), "old", "u", "", false);
  sb.write(sb.configPath(), before);
  e2e::Result r = botWithoutFileSpace(sb, {"login", "--user", "u", "--pass", "p"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ 登录成功但配置存不下来：" + sb.configPath() + ": File too large\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(sb.read(sb.configPath()), before);
}

// whoami --------------------------------------------------------------------------------------

TEST(Whoami, NotLoggedIn) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  sb.write(sb.configPath(), cfgFile(srv.url(), "", "mybot", "N", true));
  for (const char* word : {"whoami", "me"}) {
    SCOPED_TRACE(word);
    e2e::Result r = sb.bot({word});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, NotLoggedInErr);
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(srv.requests().empty());
}

TEST(Whoami, Output) {
  struct Case {
    const char* name;
    std::string answer;
    std::string out;   // SERVER stands for the server's URL
    std::string user, nick;
    bool isBot;
  };
  const std::vector<Case> cases = {
      {"account in user",
       R"({"user":{"username":"mybot","nickname":"新昵称","isBot":true,"botAbout":"盯 issue","botOwner":"@tavrin","friends":[{},{}]},"username":"top"})",
       "@mybot（新昵称） [机器人]\n  盯 issue\n  主人：@@tavrin\n  好友 2 个 · 服务器 SERVER\n", "mybot", "新昵称", true},
      {"account at the top level",
       R"({"username":"tavrin","nickname":"塔文","isBot":false,"friends":[1,2,3]})",
       "@tavrin（塔文）\n  好友 3 个 · 服务器 SERVER\n", "tavrin", "塔文", false},
      {"friends missing", R"({"user":{"username":"b","nickname":"B","botAbout":"","botOwner":""}})",
       "@b（B）\n  好友 0 个 · 服务器 SERVER\n", "b", "B", false},
      {"friends not an array", R"({"username":"b","nickname":"B","friends":"5","botOwner":"tavrin"})",
       "@b（B）\n  主人：@tavrin\n  好友 0 个 · 服务器 SERVER\n", "b", "B", false},
      {"an empty user object is the account", R"({"user":{},"username":"top","nickname":"T"})",
       "@（）\n  好友 0 个 · 服务器 SERVER\n", "", "", false},
      {"user not an object", R"({"user":"x","username":"top","nickname":"T","isBot":true})",
       "@top（T） [机器人]\n  好友 0 个 · 服务器 SERVER\n", "top", "T", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    srv.on("GET", "/api/me", reply(200, c.answer));
    // Trailing slashes on the stored server: shown as stored, stripped in the URL.
    std::string server = srv.url() + "//";
    sb.write(sb.configPath(), cfgFile(server, "tok", "stale", "旧昵称", true));
    e2e::Result r = sb.bot({"whoami", "extra"});
    std::string want = c.out;
    want.replace(want.find("SERVER"), 6, server);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::vector<e2e::Received> got = srv.requests();
    ASSERT_EQ(got.size(), 1u);
    expectRequest(got[0], "GET", "/api/me", "", "tok");
    EXPECT_EQ(sb.read(sb.configPath()), cfgFile(server, "tok", c.user, c.nick, c.isBot));
  }
}

TEST(Whoami, JsonPrintsAccountAndRefreshesNames) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  srv.on("GET", "/api/me",
         reply(200, R"({"ok":true,"user":{"username":"mybot","nickname":"新","isBot":true,"friends":[]}})"));
  sb.write(sb.configPath(), cfgFile(srv.url(), "tok", "mybot", "旧", false));
  e2e::Result r = sb.bot({"me", "--json"});
  EXPECT_EQ(r.out, "{\n  \"friends\": [],\n  \"isBot\": true,\n  \"nickname\": \"新\",\n  \"username\": \"mybot\"\n}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.read(sb.configPath()), cfgFile(srv.url(), "tok", "mybot", "新", true));
}

TEST(Whoami, RefusedChangesNothing) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  srv.on("GET", "/api/me", reply(401, R"({"error":"登录过期了"})"));
  const std::string before = cfgFile(srv.url(), "tok", "mybot", "N", true);
  sb.write(sb.configPath(), before);
  e2e::Result r = sb.bot({"whoami"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ 登录过期了\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(sb.read(sb.configPath()), before);
}

TEST(Whoami, SaveErrorIgnored) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  srv.on("GET", "/api/me", reply(200, R"({"username":"mybot","nickname":"新"})"));
  const std::string before = cfgFile(srv.url(), "tok", "mybot", "旧", true);
  sb.write(sb.configPath(), before);
  e2e::Result r = botWithoutFileSpace(sb, {"whoami"});
  EXPECT_EQ(r.out, "@mybot（新）\n  好友 0 个 · 服务器 " + srv.url() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.read(sb.configPath()), before);
}

// logout --------------------------------------------------------------------------------------

TEST(Logout, NotLoggedInSendsNothing) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  sb.write(sb.configPath(), "{\"server\":\"" + srv.url() + "\",\"user\":\"mybot\"}");
  e2e::Result r = sb.bot({"logout"});
  EXPECT_EQ(r.out, LogoutDone);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_EQ(sb.read(sb.configPath()), cfgFile(srv.url(), "", "mybot", "", false));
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
  EXPECT_EQ(sb.read(sb.configPath()), cfgFile(srv.url(), "", "mybot", "小助手", true));
  std::vector<e2e::Received> got = srv.requests();
  ASSERT_EQ(got.size(), 1u);
  expectRequest(got[0], "POST", "/api/logout", "", "tok-to-drop");

  r = sb.bot({"config"});
  EXPECT_EQ(r.out, "服务器：" + srv.url() + "\n用户：@mybot\n昵称：小助手\n机器人：true\nToken：（未登录）\n配置：" +
                       sb.configPath() + "\n");
  r = sb.bot({"whoami"});
  EXPECT_EQ(r.err, NotLoggedInErr);
  r = sb.bot({"logout"});
  EXPECT_EQ(r.out, LogoutDone);
  EXPECT_EQ(srv.requests().size(), 1u) << "nothing is sent after the logout";
}

TEST(Logout, ServiceFailureIgnored) {
  struct Case {
    const char* name;
    bool reachable;
    e2e::Reply answer;
  };
  const std::vector<Case> cases = {
      {"error status", true, reply(500, R"({"error":"boom"})")},
      {"not JSON", true, reply(200, "bye")},
      {"unreachable", false, reply(200, "{}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    srv.on("POST", "/api/logout", c.answer);
    std::string server = c.reachable ? srv.url() : DeadServer;
    sb.write(sb.configPath(), cfgFile(server, "tok", "mybot", "N", true));
    e2e::Result r = sb.bot({"logout"});
    EXPECT_EQ(r.out, LogoutDone);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sb.read(sb.configPath()), cfgFile(server, "", "mybot", "N", true));
    EXPECT_EQ(srv.requests().size(), c.reachable ? 1u : 0u);
  }
}

TEST(Logout, SaveErrorIgnoredRequestStillSent) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  srv.on("POST", "/api/logout", reply(200, "{}"));
  sb.write(sb.configPath(), cfgFile(srv.url(), "tok", "mybot", "N", true));
  e2e::Result r = botWithoutFileSpace(sb, {"logout"});
  EXPECT_EQ(r.out, LogoutDone);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].header("authorization"), "Bearer tok");
}

// The whole round against quilbo-server ------------------------------------------------------

TEST(AccountWalk, AgainstQuilboServer) {
  e2e::Sandbox sb;
  e2e::QuilboServer server(sb.dir());
  ASSERT_GT(server.port(), 0);
  sb.env()["QUILBO_BOT_SERVER"] = server.url();

  e2e::Result r = sb.bot({"register", "--user", "walkbot", "--pass", "fabled482", "--nick", "走走"});
  EXPECT_EQ(r.out, "✓ 注册好了，也登录了：@walkbot（走走）\n  还没写主人。想加谁：quilbo-bot find tavrin\n  配置存在：" +
                       sb.configPath() + "\n  下一步：quilbo-bot add tavrin\n");
  ASSERT_EQ(r.status, 0) << r.err;
  config::cfg saved = config::decodeCfg(sb.read(sb.configPath()), config::cfg{});
  EXPECT_EQ(saved.Server, server.url());
  EXPECT_FALSE(saved.Token.empty());
  EXPECT_EQ(saved.User, "walkbot");
  EXPECT_EQ(saved.Nick, "走走");
  EXPECT_TRUE(saved.IsBot);

  const std::string me = "@walkbot（走走） [机器人]\n  " + DefaultAbout + "\n  好友 0 个 · 服务器 " + server.url() + "\n";
  r = sb.bot({"whoami"});
  EXPECT_EQ(r.out, me);
  EXPECT_EQ(r.status, 0) << r.err;

  r = sb.bot({"register", "--user", "walkbot", "--pass", "another1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("✗ ", 0), 0u) << r.err;

  r = sb.bot({"logout"});
  EXPECT_EQ(r.out, LogoutDone);
  EXPECT_EQ(r.status, 0);
  r = sb.bot({"whoami"});
  EXPECT_EQ(r.err, NotLoggedInErr);

  // The service has dropped the old token too.
  sb.write(sb.dir() + "/old.json", cfgFile(server.url(), saved.Token, "walkbot", "走走", true));
  e2e::Run old;
  old.args = {"whoami"};
  old.env["QUILBO_BOT_CONFIG"] = sb.dir() + "/old.json";
  r = sb.bot(old);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("✗ ", 0), 0u) << r.err;

  r = sb.bot({"login", "--user", "walkbot", "--pass", "wrong-password"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("✗ ", 0), 0u) << r.err;
  EXPECT_EQ(sb.read(sb.configPath()), cfgFile(server.url(), "", "walkbot", "走走", true));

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
  r = sb.bot({"login", "--user", "walkbot", "--pass", "fabled482", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  client::Value answer;
  std::string err;
  ASSERT_TRUE(client::parseJSON(r.out, &answer, &err)) << r.out;
  EXPECT_FALSE(client::str(client::member(answer, "token")).empty());
  EXPECT_EQ(client::str(client::member(client::member(answer, "user"), "username")), "walkbot");
}

}  // namespace
