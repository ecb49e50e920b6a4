// quilbo-server end to end: the running server over HTTP on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/server_api.h"
#include "e2e/server_fixture.h"
#include "json/json.h"

namespace {

using namespace e2e::api;

// Walks one session through the API in order: alice signs up as a bot, Bob_2 as a human, Bob finds
// and adds alice, messages go both ways, and a logout ends one token. Later steps rely on what
// earlier ones made: alice is the first account, u_1, and her say is the first message, m_1.
TEST(ServerFlow, RegisterSearchAddSayThreadsInboxLogout) {
  Served fx;

  // The registration answers with a token at once, so alice needs no separate login before her
  // requests.
  Answer reg = fx.api.post("/api/register", signUp("alice"));
  ASSERT_EQ(reg.status, 200) << reg.body;
  std::string alice = strOf(reg.json, "token");
  EXPECT_EQ(alice.size(), 64u);
  // The user object is compared as one compact string, so any extra, missing or changed field
  // fails the check, not just the ones the test reads.
  EXPECT_EQ(
      json::writeCompact(json::member(reg.json, "user")),
      R"({"botAbout":"","botOwner":"","id":"u_1","isBot":true,"nickname":"alice nick","username":"alice"})");
  // Bob_2 is registered in mixed case. The login below spells it BOB_2 and gets back Bob_2, so
  // names match without regard to case but are kept as written.
  ASSERT_EQ(registerUser(fx.api, "Bob_2", "human").empty(), false);

  Answer login = fx.api.post("/api/login", Value{{"username", "BOB_2"}, {"password", "secret1"}});
  ASSERT_EQ(login.status, 200) << login.body;
  std::string bob = strOf(login.json, "token");
  EXPECT_EQ(strOf(json::member(login.json, "user"), "username"), "Bob_2");
  EXPECT_FALSE(json::isTrue(json::member(json::member(login.json, "user"), "isBot")));

  // ALI in upper case finds alice by part of her username. isFriend is false and rel empty because
  // no friendship exists yet.
  Answer found = fx.api.get("/api/users/search?q=ALI", bob);
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(
      json::writeCompact(json::member(found.json, "users")),
      R"([{"botAbout":"","botOwner":"","id":"u_1","isBot":true,"isFriend":false,"nickname":"alice nick","rel":"","username":"alice"}])");

  // Spaces come escaped as +, and nicknames match without regard to case.
  Answer byNick = fx.api.get("/api/users/search?q=ALICE+Nick", bob);
  ASSERT_EQ(json::member(byNick.json, "users").size(), 1u) << byNick.body;
  EXPECT_EQ(strOf(json::member(byNick.json, "users")[0], "username"), "alice");

  // Bob adds alice by her id with a relation label. The second add, with an empty rel, still
  // answers 200 and sets already, so adding twice is not refused.
  Answer added = fx.api.post("/api/friends", Value{{"userId", "u_1"}, {"rel", "同事"}}, bob);
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(strOf(json::member(added.json, "friend"), "username"), "alice");
  EXPECT_TRUE(json::isTrue(json::member(json::member(added.json, "friend"), "isBot")));
  Answer again = fx.api.post("/api/friends", Value{{"userId", "u_1"}, {"rel", ""}}, bob);
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(json::isTrue(json::member(again.json, "already")));
  // Adding makes both sides friends at once.
  Answer aliceFriends = fx.api.get("/api/friends", alice);
  ASSERT_EQ(json::member(aliceFriends.json, "friends").size(), 1u);
  EXPECT_EQ(strOf(json::member(aliceFriends.json, "friends")[0], "username"), "Bob_2");
  Answer me = fx.api.get("/api/me", alice);
  EXPECT_EQ(json::member(json::member(me.json, "user"), "friends").size(), 1u);
  // isFriend is reported from the searcher's side and is now true after Bob's add.
  EXPECT_TRUE(
      json::isTrue(json::member(fx.api.get("/api/users/search?q=alice", bob).json, "users")[0]["isFriend"]));

  // The recipient is written as @bob_2: both the leading @ and the other case still reach Bob_2.
  // The content holds <, > and & to see how they come back in JSON.
  Answer sent = say(fx.api, alice, "@bob_2", "你好 <bob> & co");
  ASSERT_EQ(sent.status, 200) << sent.body;
  // Bob reports to alice, so the pair's thread gets a newer last text, while alice's say stays
  // unread on Bob's side.
  Answer rep =
      fx.api.post("/api/bot/report",
                  Value{{"to", "alice"}, {"task", "查天气"}, {"status", "doing"}, {"text", "晴"}}, bob);
  ASSERT_EQ(rep.status, 200) << rep.body;
  std::int64_t at = numOf(json::member(sent.json, "message"), "at");
  std::int64_t reportAt = numOf(json::member(rep.json, "message"), "at");

  // From Bob's side the thread counts only what reached him: alice's say is unread (1), and his
  // own report is the last text.
  Answer threads = fx.api.get("/api/bot/threads", bob);
  ASSERT_EQ(json::member(threads.json, "threads").size(), 1u);
  const Value& t = json::member(threads.json, "threads")[0];
  EXPECT_EQ(strOf(t, "peer"), "alice");
  EXPECT_EQ(strOf(t, "last"), "晴");
  EXPECT_EQ(numOf(t, "unread"), 1);
  EXPECT_TRUE(json::isTrue(json::member(t, "isBot")));
  EXPECT_GE(numOf(threads.json, "now"), at);

  // An inbox holds back the messages of the second it answers in; the report may be a second later.
  waitPastSecond(std::max(at, reportAt));
  // since=0 with no to asks for everything sent to Bob. Only alice's say is there, because the
  // report went the other way. Reading it clears the unread count checked at 455.
  Answer inbox = fx.api.get("/api/bot/inbox?since=0", bob);
  ASSERT_EQ(inbox.status, 200);
  ASSERT_EQ(json::member(inbox.json, "messages").size(), 1u);
  Value m = json::member(inbox.json, "messages")[0];
  EXPECT_EQ(numOf(m, "at"), at);
  m.erase("at");
  EXPECT_EQ(
      json::writeCompact(m),
      R"({"charId":"dm:alice:bob_2","content":"你好 \u003cbob\u003e \u0026 co","from":"alice","id":"m_1","isBot":true,"kind":"say","name":"alice nick","to":"Bob_2"})");
  EXPECT_GT(numOf(inbox.json, "now"), at);
  EXPECT_EQ(numOf(json::member(fx.api.get("/api/bot/threads", bob).json, "threads")[0], "unread"), 0);

  // %40Bob_2 is @Bob_2 encoded. The filter names the sender, so alice gets only Bob's report, and
  // filtering on herself (to=alice) gives nothing.
  Answer report = fx.api.get("/api/bot/inbox?since=0&to=%40Bob_2", alice);
  ASSERT_EQ(json::member(report.json, "messages").size(), 1u);
  EXPECT_EQ(strOf(json::member(report.json, "messages")[0], "task"), "查天气");
  EXPECT_EQ(strOf(json::member(report.json, "messages")[0], "status"), "doing");
  EXPECT_EQ(json::member(fx.api.get("/api/bot/inbox?since=0&to=alice", alice).json, "messages").size(), 0u);

  // Logout revokes that token only: the registration's token of Bob still works.
  std::string bobFirst =
      strOf(fx.api.post("/api/login", Value{{"username", "bob_2"}, {"password", "secret1"}}).json, "token");
  // Logs out the token from the first login. The token from the fresh login just above is separate
  // and must still work at 470.
  EXPECT_EQ(fx.api.post("/api/logout", std::string(), bob).status, 200);
  Answer gone = fx.api.get("/api/me", bob);
  EXPECT_EQ(gone.status, 401);
  // This is the message for a token that is no longer valid, not the one for a request with no
  // token at all.
  EXPECT_EQ(gone.error(), "登录失效了，重新登录一下");
  EXPECT_EQ(fx.api.get("/api/me", bobFirst).status, 200);
  EXPECT_EQ(fx.srv.stop(), 0);
}

// Each case sends one request with no token, alice's token or a forged token, and checks the
// status and the exact error text. alice, bob_ and carol are made in that order, and only alice
// and bob_ are friends, so carol is a stranger to alice.
TEST(ServerRefusals, EachBadRequestGetsItsStatusAndMessage) {
  Served fx;
  std::string alice = registerUser(fx.api, "alice");
  std::string bob = registerUser(fx.api, "bob_");
  registerUser(fx.api, "carol");
  befriend(fx.api, alice, "bob_");

  // Forged is 64 letters a, the same length as a real token. It is therefore looked up and refused
  // as expired, not treated as absent.
  enum Who { Nobody, Alice, Forged };
  struct Case {
    const char* name;
    const char* method;
    std::string path, body;
    Who who;
    int status;
    std::string error;
  };
  const std::string reg = "/api/register";
  // Starts from a valid sign-up for dave and replaces one field, so each register case fails on
  // that field alone. v may be a number or false, to reach the type checks.
  auto signUpWith = [](const char* key, const Value& v) {
    Value b = signUp("dave");
    b[key] = v;
    return json::writeCompact(b);
  };
  // Leaving the password out must give the missing-field message, unlike a short password, which
  // gives the length message.
  Value noPassword = signUp("dave");
  noPassword.erase("password");
  // Usernames must be 4 to 20 ASCII letters, digits or underscores: abc (3) and 21 a's fall just
  // outside. q=+ decodes to one space and to @ to nothing, so both count as empty. Both oversized
  // bodies are spaces, not JSON, so their 413 must come before any parsing. Each is one byte over
  // its endpoint's own limit: 65537 for say, 4097 for login.
  const std::vector<Case> cases = {
      {"name too short", "POST", reg, signUpWith("username", "abc"), Nobody, 400,
       "用户名要 4-20 位，只能用英文、数字和下划线"},
      {"name too long", "POST", reg, signUpWith("username", std::string(21, 'a')), Nobody, 400,
       "用户名要 4-20 位，只能用英文、数字和下划线"},
      {"name with a dash", "POST", reg, signUpWith("username", "ab-cd"), Nobody, 400,
       "用户名要 4-20 位，只能用英文、数字和下划线"},
      {"name not ASCII", "POST", reg, signUpWith("username", "ałice"), Nobody, 400,
       "用户名要 4-20 位，只能用英文、数字和下划线"},
      {"name taken in another case", "POST", reg, signUpWith("username", "ALICE"), Nobody, 409,
       "用户名已被占用"},
      {"password too short", "POST", reg, signUpWith("password", "密码12"), Nobody, 400, "密码至少要 6 位"},
      {"password missing", "POST", reg, json::writeCompact(noPassword), Nobody, 400, "缺少 password"},
      {"name a number", "POST", reg, signUpWith("username", 12345), Nobody, 400, "username 得是字符串"},
      {"kind unknown", "POST", reg, signUpWith("kind", "robot"), Nobody, 400, "kind 只能是 bot 或 human"},
      {"agree false", "POST", reg, signUpWith("agree", false), Nobody, 400, "要同意用户协议才能注册"},
      {"invalid JSON", "POST", reg, "{\"username\":", Nobody, 400, "请求体得是一个 JSON 对象"},
      {"body an array", "POST", reg, "[]", Nobody, 400, "请求体得是一个 JSON 对象"},
      {"wrong password", "POST", "/api/login", R"({"username":"alice","password":"secret2"})", Nobody, 401,
       "用户名或密码不对"},
      {"unknown user", "POST", "/api/login", R"({"username":"nobody","password":"secret1"})", Nobody, 401,
       "用户名或密码不对"},
      {"me without a token", "GET", "/api/me", "", Nobody, 401, "要先登录"},
      {"me with a forged token", "GET", "/api/me", "", Forged, 401, "登录失效了，重新登录一下"},
      {"threads without a token", "GET", "/api/bot/threads", "", Nobody, 401, "要先登录"},
      {"inbox with a forged token", "GET", "/api/bot/inbox?since=0", "", Forged, 401,
       "登录失效了，重新登录一下"},
      {"say without a token", "POST", "/api/bot/say", R"({"to":"bob_","text":"hi"})", Nobody, 401,
       "要先登录"},
      {"search for nothing", "GET", "/api/users/search?q=+", "", Alice, 400, "要搜什么？q 不能是空的"},
      {"add oneself", "POST", "/api/friends", R"({"userId":"u_1"})", Alice, 400, "不能加自己为好友"},
      {"add an unknown id", "POST", "/api/friends", R"({"userId":"u_999"})", Alice, 404, "找不到这个用户"},
      {"add by a numeric id", "POST", "/api/friends", R"({"userId":2})", Alice, 400, "userId 得是字符串"},
      {"say to a stranger", "POST", "/api/bot/say", R"({"to":"carol","text":"hi"})", Alice, 403,
       "先加好友再说话"},
      {"say to nobody", "POST", "/api/bot/say", R"({"to":"nobody","text":"hi"})", Alice, 404,
       "找不到这个用户"},
      {"say without to", "POST", "/api/bot/say", R"({"to":"@","text":"hi"})", Alice, 400,
       "发给谁？to 不能是空的"},
      {"say nothing", "POST", "/api/bot/say", R"({"to":"bob_","text":""})", Alice, 400, "内容不能是空的"},
      {"say blanks", "POST", "/api/bot/say", R"({"to":"bob_","text":" \n\t"})", Alice, 400, "内容不能是空的"},
      {"say too much", "POST", "/api/bot/say",
       json::writeCompact(Value{{"to", "bob_"}, {"text", std::string(4001, 'x')}}), Alice, 400,
       "内容太长了（最多 4000 个字）"},
      {"say 4000 characters", "POST", "/api/bot/say",
       json::writeCompact(Value{{"to", "bob_"},
                                {"text",
                                 [] {
                                   // 4000 copies of a three-byte UTF-8 character make 12000 bytes.
                                   // The text is still accepted with 200, so the 4000 limit counts
                                   // characters, not bytes.
                                   std::string s;
                                   for (int i = 0; i < 4000; ++i) s += "字";
                                   return s;
                                 }()}}),
       Alice, 200, ""},
      {"report without task", "POST", "/api/bot/report", R"({"to":"bob_","text":"ok","status":"done"})",
       Alice, 400, "汇报得写任务名（task）"},
      {"report without text", "POST", "/api/bot/report", R"({"to":"bob_","task":"t","text":""})", Alice, 400,
       "汇报得写结果（内容不能是空的）"},
      {"inbox since not a number", "GET", "/api/bot/inbox?since=yesterday", "", Alice, 400,
       "since 得是 Unix 秒（整数）"},
      {"inbox from nobody", "GET", "/api/bot/inbox?since=0&to=nobody", "", Alice, 404, "找不到这个用户"},
      {"unknown path", "GET", "/api/nope", "", Alice, 404, "没有这个接口"},
      {"wrong method", "GET", reg, "", Nobody, 404, "没有这个接口"},
      {"body over say's 64 KiB", "POST", "/api/bot/say", std::string(64 * 1024 + 1, ' '), Alice, 413,
       "请求太大了（最多 64 KiB）"},
      {"body over login's 4 KiB", "POST", "/api/login", std::string(4 * 1024 + 1, ' '), Nobody, 413,
       "请求太大了（最多 4 KiB）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nobody sends an empty token, so the cases can tell the no-token message from the
    // expired-token one.
    std::string token = c.who == Alice ? alice : c.who == Forged ? std::string(64, 'a') : std::string();
    Answer a =
        std::string(c.method) == "GET" ? fx.api.get(c.path, token) : fx.api.post(c.path, c.body, token);
    EXPECT_EQ(a.status, c.status) << a.body;
    // The one accepted case expects an empty error alongside its 200.
    EXPECT_EQ(a.error(), c.error) << a.body;
  }
  // None of the refused sign-ups made an account.
  EXPECT_EQ(json::member(fx.api.get("/api/users/search?q=dave", alice).json, "users").size(), 0u);
  // Nor did the refused adds change a friendship: bob_ is signed in with alice as his one friend.
  Answer bobMe = fx.api.get("/api/me", bob);
  ASSERT_EQ(bobMe.status, 200) << bobMe.body;
  EXPECT_EQ(strOf(json::member(bobMe.json, "user"), "username"), "bob_");
  const Value& bobFriends = json::member(json::member(bobMe.json, "user"), "friends");
  ASSERT_EQ(bobFriends.size(), 1u) << bobMe.body;
  EXPECT_EQ(strOf(bobFriends[0], "username"), "alice");
  EXPECT_EQ(json::member(fx.api.get("/api/friends", alice).json, "friends").size(), 1u);
  EXPECT_EQ(fx.srv.stop(), 0);
}

// Writes through one server, stops it, and starts a second on the same sandbox directory. The
// second must see the same accounts, friends and message. The stderr log of both runs must then
// hold no token, password or search text.
TEST(ServerRestart, KeepsAccountsFriendsAndMessagesAndLogsNoSecrets) {
  e2e::Sandbox sb;
  std::string alice, bob;
  std::int64_t at = 0;
  {
    // The first server lives only in this block, so it is stopped and destroyed before the second
    // one opens the same directory.
    e2e::QuilboServer srv(sb.dir());
    Api api(srv.port());
    alice = registerUser(api, "alice");
    bob = registerUser(api, "bobby");
    befriend(api, alice, "bobby");
    Answer s = say(api, alice, "bobby", "还记得我吗");
    at = numOf(json::member(s.json, "message"), "at");
    EXPECT_EQ(api.get("/api/users/search?q=sekritquery", alice).status, 200);
    EXPECT_EQ(srv.stop(), 0);
  }
  e2e::QuilboServer srv(sb.dir());
  Api api(srv.port());
  // As in the flow test, the message's second must have passed before an inbox shows it.
  waitPastSecond(at);
  Answer inbox = api.get("/api/bot/inbox?since=0", bob);
  ASSERT_EQ(inbox.status, 200) << inbox.body;
  ASSERT_EQ(json::member(inbox.json, "messages").size(), 1u);
  EXPECT_EQ(strOf(json::member(inbox.json, "messages")[0], "content"), "还记得我吗");
  EXPECT_EQ(strOf(json::member(inbox.json, "messages")[0], "id"), "m_1");
  EXPECT_EQ(json::member(api.get("/api/friends", alice).json, "friends").size(), 1u);
  EXPECT_EQ(api.post("/api/login", Value{{"username", "alice"}, {"password", "secret1"}}).status, 200);
  // A second account after the restart continues the ids.
  Answer carol = api.post("/api/register", signUp("carol"));
  EXPECT_EQ(strOf(json::member(carol.json, "user"), "id"), "u_3");
  EXPECT_EQ(srv.stop(), 0);

  // The log is read after both stops, so it holds the lines of both runs.
  std::string log = sb.read("quilbo-server.stderr");
  ASSERT_NE(log.find("POST /api/register 200 "), std::string::npos) << log;
  // Every secret is searched for across the whole log, so even the search query string must not be
  // logged.
  for (const std::string& secret : {alice, bob, std::string("secret1"), std::string("sekritquery")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "logged: " << secret;
  }
  std::size_t lines = 0;
  // p is the start of the current line and e its newline. A last line with no newline is neither
  // matched nor counted.
  for (std::size_t p = 0, e; (e = log.find('\n', p)) != std::string::npos; p = e + 1, ++lines) {
    std::string line = log.substr(p, e - p);
    // Each line must be a UTC timestamp, the method, a path with no spaces, a three-digit status
    // and a duration in ms, and nothing more.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (GET|POST) /api/\S+ \d{3} \d+ms)")))
        << line;
  }
  EXPECT_GE(lines, 10u);
}

// Runs the client program against the live server. alice uses the sandbox's default config; bob
// uses his own file through QUILBO_BOT_CONFIG. The steps run in order, each needing the accounts
// and friendship made before it.
TEST(ServerWithClient, TwoBotsTalkThroughTheClientProgram) {
  Served fx;
  // Set in the sandbox's environment before any client run, so every later run of the client is
  // pointed at this server.
  fx.sb.env()["QUILBO_BOT_SERVER"] = fx.srv.url();
  const std::string bobConfig = fx.sb.dir() + "/bob/config.json";
  auto asBob = [&](std::vector<std::string> args) {
    e2e::Run run{std::move(args)};
    run.env["QUILBO_BOT_CONFIG"] = bobConfig;
    return fx.sb.bot(run);
  };
  struct Step {
    const char* name;
    bool bob;
    std::vector<std::string> args;
    std::string out;
  };
  // alice's say passes its text as two arguments, which the inbox shows joined by a space (684).
  // The report gives no status and prints [done]. Bob's threads shows 2 unread before his inbox
  // read.
  const std::vector<Step> steps = {
      {"alice registers",
       false,
       {"register", "--user", "alicebot", "--pass", "secret1", "--nick", "爱丽丝"},
       "✓ 注册好了，也登录了：@alicebot（爱丽丝）\n  还没写主人。想加谁：quilbo-bot find tavrin\n  "
       "配置存在：" +
           fx.sb.configPath() + "\n  下一步：quilbo-bot add tavrin\n"},
      {"bob registers",
       true,
       {"register", "--user", "bobbot", "--pass", "secret1", "--owner", "alicebot"},
       "✓ 注册好了，也登录了：@bobbot（bobbot）\n  主人：@alicebot\n  配置存在：" + bobConfig +
           "\n  下一步：quilbo-bot add alicebot\n"},
      {"bob adds alice",
       true,
       {"add", "@AliceBot"},
       "✓ 加上了：@alicebot（爱丽丝） [机器人]\n  说句话：quilbo-bot say AliceBot \"在吗\"\n"},
      {"alice sees bob as a friend", false, {"friends"}, "@bobbot             bobbot [机器人]\n"},
      {"alice says", false, {"say", "@bobbot", "在吗", "<3"}, "✓ 发出去了 → @bobbot\n"},
      {"alice reports",
       false,
       {"report", "bobbot", "--task", "查天气", "晴"},
       "✓ 汇报了 → @bobbot  [done] 查天气\n"},
      {"bob lists threads", true, {"threads"}, " 2 @alicebot         晴 [机器人]\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    e2e::Result r = s.bob ? asBob(s.args) : fx.sb.bot(s.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, "");
  }
  // Waits past the current second so both messages are old enough for the inbox to include them.
  waitPastSecond(static_cast<std::int64_t>(std::time(nullptr)));
  e2e::Result inbox = asBob({"inbox", "--json"});
  Value got;
  std::string err;
  ASSERT_TRUE(json::parseJSON(inbox.out, &got, &err)) << inbox.out;
  const Value& messages = json::member(got, "messages");
  ASSERT_EQ(messages.size(), 2u) << inbox.out;
  EXPECT_EQ(strOf(messages[0], "content"), "在吗 <3");
  EXPECT_EQ(strOf(messages[1], "task"), "查天气");
  // watch prints the very objects the inbox holds, one compact line each.
  e2e::Result watch = asBob({"watch", "--once", "--quiet", "--since", "10m"});
  EXPECT_EQ(watch.status, 0) << watch.err;
  EXPECT_EQ(watch.out, json::writeCompact(messages[0]) + "\n" + json::writeCompact(messages[1]) + "\n");
  // The unread column is blank now that Bob's inbox read marked both messages.
  EXPECT_EQ(asBob({"threads"}).out, "   @alicebot         晴 [机器人]\n");
  EXPECT_EQ(asBob({"logout"}).status, 0);
  // After logout, whoami must fail with status 1, since the saved login is gone.
  e2e::Result after = asBob({"whoami"});
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(fx.srv.stop(), 0);
}

// Runs the server binary with each argument list and compares the exit status and both outputs
// exactly. Help and version exit 0, bad arguments 2, and an unusable database 1. Only the unknown
// option prints the usage after its error.
TEST(ServerStart, CommandLineAndUnusableDatabase) {
  e2e::Sandbox sb;
  // 4096 bytes of x form a file SQLite refuses as not a database.
  sb.write("garbage.db", std::string(4096, 'x'));
  const std::string usage =
      "Usage: quilbo-server [--listen HOST:PORT] [--db PATH]\n"
      "\n"
      "A local stand-in for the quilbo chat service: accounts, friends and messages kept in SQLite.\n"
      "Point the client at it with QUILBO_BOT_SERVER=http://127.0.0.1:8787.\n"
      "\n"
      "Options:\n"
      "  --listen HOST:PORT  address to listen on (default 127.0.0.1:8787; port 0 takes a free one;\n"
      "                      an address in use is refused)\n"
      "  --db PATH           database file (default $XDG_DATA_HOME/quilbo-server/quilbo.db,\n"
      "                      else ~/.local/share/quilbo-server/quilbo.db; :memory: for a throwaway run)\n"
      "  -h, --help          show this help\n"
      "  -v, --version       show the version\n"
      "\n"
      "Connections are served by two event-driven threads, handlers by a few workers and password\n"
      "hashing by two more; a request's head and its body must each arrive within 10 seconds, each\n"
      "endpoint bounds its body (64 KiB at most), a token is checked before any body is read, and an\n"
      "idle kept-alive connection is closed after 2 seconds (or 100 requests). The first line on\n"
      "standard output is \"listening on http://HOST:PORT\"; one line per request goes to standard\n"
      "error. SIGINT or SIGTERM stops it: requests in progress are answered (for up to 5 seconds),\n"
      "and every committed write is kept.\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // 70000 is above the largest port, 65535, and +-80 carries two signs. Both are refused with the
  // same message quoting the value as given.
  const std::vector<Case> cases = {
      {"help", {"--help"}, 0, usage, ""},
      {"short help", {"-h"}, 0, usage, ""},
      {"version", {"--version"}, 0, "quilbo-server " QUILBO_VERSION "\n", ""},
      {"short version", {"-v"}, 0, "quilbo-server " QUILBO_VERSION "\n", ""},
      {"unknown option", {"--port", "1"}, 2, "", "quilbo-server: unknown argument --port\n" + usage},
      {"listen without a port",
       {"--listen", "127.0.0.1"},
       2,
       "",
       "quilbo-server: --listen wants HOST:PORT, got 127.0.0.1\n"},
      {"listen with a bad port",
       {"--listen=127.0.0.1:70000"},
       2,
       "",
       "quilbo-server: --listen wants HOST:PORT, got 127.0.0.1:70000\n"},
      {"listen with two signs",
       {"--listen=127.0.0.1:+-80"},
       2,
       "",
       "quilbo-server: --listen wants HOST:PORT, got 127.0.0.1:+-80\n"},
      {"db without a value", {"--db"}, 2, "", "quilbo-server: --db needs a value\n"},
      {"not a database",
       {"--listen", "127.0.0.1:0", "--db", sb.dir() + "/garbage.db"},
       1,
       "",
       "quilbo-server: " + sb.dir() + "/garbage.db: file is not a database\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Run run{c.args};
    run.timeout = 10s;
    // Each run gets 10 seconds, so a server that went on to serve instead of exiting shows up as
    // timedOut rather than hanging the test.
    e2e::Result r = sb.exec(e2e::serverBin(), run);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
