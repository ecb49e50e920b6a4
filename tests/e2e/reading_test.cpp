// threads and inbox against the scriptable server.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "e2e/command_case.h"
#include "e2e/fixture.h"
#include "e2e/harness.h"
#include "json/json.h"

namespace {

using e2e::Reply;
using e2e::Result;

using e2e::CommandCase;
using e2e::logIn;
using e2e::myBot;
using e2e::ok;
using e2e::runCase;
using e2e::sinceOf;
using e2e::spaces;

// 48 code points of mixed width.
const std::string L48 = [] {
  std::string s;
  // Eight characters repeated six times give the 48. The threads test shows that 48 of them print
  // whole, while 49 (carol's L48 plus one more) are cut back to 48 and end in "…".
  for (int i = 0; i < 6; ++i) s += "一二三四五六七八";
  return s;
}();

using e2e::NotLoggedIn;

TEST(Threads, RowsWithUnreadPeerLastAndMarker) {
  // The list mixes well-formed and malformed entries on purpose. "not an object", 7 and null print
  // no row. An unread count given as the string "5" is read as 5, while 0 and -1 print blank. Only
  // isBot true adds the marker; the string "true" and the number 1 do not. A numeric peer and a
  // numeric last (42, 3.5) print as their JSON text.
  const std::string answer = R"({"now":1764300000,"threads":[
           {"peer":"alice","last":"hi","unread":"5"},
           {"peer":"robo","last":")" +
                             L48 + R"(","unread":0,"isBot":true},
           {"peer":"carol","last":")" +
                             L48 + R"(九","isBot":"true"},
           "not an object", 7, null,
           {"peer":"一二三","last":"x","unread":12,"isBot":1},
           {"peer":"averyveryverylongpeer","last":"","unread":123},
           {"peer":42,"last":3.5,"unread":-1}]})";
  // The unread column is right-aligned to 2 and simply grows for 123. The peer column is padded to
  // 17 counted in code points, not display width: "@alice"+11, "@一二三"+13 and "@42"+14 all reach
  // 17. "@averyveryverylongpeer" (22) gets no padding, only the one separating space before its
  // empty last message.
  const std::string want = " 5 @alice" + spaces(11) + " hi\n" + "   @robo" + spaces(12) + " " + L48 +
                           " [机器人]\n" + "   @carol" + spaces(11) + " " + L48 + "…\n" + "12 @一二三" +
                           spaces(13) + " x\n" + "123 @averyveryverylongpeer \n" + "   @42" + spaces(14) +
                           " 3.5\n";
  // "chats" must print exactly what "threads" prints for the same answer.
  for (const char* word : {"threads", "chats"}) {
    runCase({.name = word,
             .args = {word},
             .routes = {{"GET", "/api/bot/threads", ok(answer)}},
             .sent = {"GET /api/bot/threads"},
             .out = want,
             .config = myBot()});
  }
}

TEST(Threads, EmptyListLine) {
  // An empty array, a missing key, a string and an object in place of the array all lead to the
  // same empty-list line rather than an error.
  for (const char* body : {R"({"threads":[]})", "{}", R"({"threads":"x"})", R"({"threads":{"peer":"a"}})"}) {
    runCase({.name = body,
             .args = {"threads"},
             .routes = {{"GET", "/api/bot/threads", ok(body)}},
             .sent = {"GET /api/bot/threads"},
             .out = "还没跟人说过话。quilbo-bot add tavrin 然后 say 一句。\n",
             .config = myBot()});
  }
}

TEST(Threads, JsonPrintsTheWholeAnswer) {
  runCase({.args = {"threads", "--json"},
           .routes = {{"GET", "/api/bot/threads",
                       ok(R"({"x":"<&","threads":[{"unread":"5","peer":"a"}],"now":1764300000})")}},
           .sent = {"GET /api/bot/threads"},
           .out = "{\n  \"now\": 1764300000,\n  \"threads\": [\n    {\n      \"peer\": \"a\",\n"
                  "      \"unread\": \"5\"\n    }\n  ],\n  \"x\": \"\\u003c\\u0026\"\n}\n",
           .config = myBot()});
}

TEST(Reading, FailuresAndMissingLogin) {
  std::vector<CommandCase> cases;
  // With a configuration that names only a server there is no login. Each reading word then fails
  // with status 1, and no route is set because no request may be sent.
  for (const char* word : {"threads", "inbox", "chats", "recv"}) {
    cases.push_back({.name = std::string(word) + " not logged in",
                     .args = {word},
                     .err = NotLoggedIn,
                     .status = 1,
                     .config = "{\n  \"server\": \"{server}\"\n}\n"});
  }
  // A refusal prints the server's "error" text after the mark even with --json, and the status is
  // 1 whatever the HTTP code.
  cases.push_back({.name = "threads refused",
                   .args = {"threads", "--json"},
                   .routes = {{"GET", "/api/bot/threads", e2e::failing(500, R"({"error":"boom"})")}},
                   .sent = {"GET /api/bot/threads"},
                   .err = "✗ boom\n",
                   .status = 1,
                   .config = myBot()});
  cases.push_back({.name = "inbox refused",
                   .args = {"inbox", "--since", "0"},
                   .routes = {{"GET", "/api/bot/inbox", e2e::failing(403, R"({"error":"不许看"})")}},
                   .sent = {"GET /api/bot/inbox?since=0"},
                   .err = "✗ 不许看\n",
                   .status = 1,
                   .config = myBot()});
  for (const CommandCase& c : cases) runCase(c);
}

TEST(Inbox, RowsInTheLocalZone) {
  // The entries test several fallbacks. An entry without "at" prints as time zero in the zone
  // (08:00 under UTC+8). "at" given as a string is read as a number. A fractional 1764300000.9
  // prints the same minute as 1764300000. A numeric "from" prints as text. Non-objects print
  // nothing, and content is printed without escaping.
  const std::string answer = R"({"now":1764300000,"messages":[
      {"at":1764300000,"from":"alice","content":"你好","isBot":false},
      {"from":"robo","content":"no time","isBot":true},
      "skip", 5,
      {"at":"1764345599","from":"bob","content":"a & b <c>"},
      {"at":1764300000.9,"from":7,"content":""}]})";
  for (const char* word : {"inbox", "recv"}) {
    runCase({.name = word,
             .args = {word, "--since", "1764300000"},
             .routes = {{"GET", "/api/bot/inbox", ok(answer)}},
             .sent = {"GET /api/bot/inbox?since=1764300000"},
             .out = "[11-28 11:20] @alice: 你好\n"
                    "[01-01 08:00] @robo [机器人]: no time\n"
                    "[11-28 23:59] @bob: a & b <c>\n"
                    "[11-28 11:20] @7: \n",
             .config = myBot(),
             .env = {{"TZ", "CST-8"}}});  // UTC+8 in the POSIX form, which needs no zone files
  }
}

TEST(Inbox, EmptyListLine) {
  // Unlike the threads case, a missing or wrongly typed "messages" is still a successful run.
  for (const char* body : {R"({"messages":[]})", "{}", R"({"messages":"x"})"}) {
    SCOPED_TRACE(body);
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    logIn(sb, srv.url());
    srv.on("GET", "/api/bot/inbox", ok(body));
    Result r = sb.bot({"inbox"});
    EXPECT_EQ(r.out, "（没有新消息）\n");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Inbox, ToFilterIsATargetNameEscaped) {
  struct To {
    const char* to;
    const char* query;
  };
  // --to drops one leading '@' ("@@x" keeps the second, escaped as %40). A space becomes '+',
  // reserved characters and each UTF-8 byte of ü are percent-escaped, and ~-_. pass as they are.
  // An empty name adds no to= parameter at all.
  const To cases[] = {
      {"@bob", "&to=bob"},
      {"bob", "&to=bob"},
      {"bob smith", "&to=bob+smith"},
      {"a&b=c/ü~-_.", "&to=a%26b%3Dc%2F%C3%BC~-_."},
      {"@@x", "&to=%40x"},
      {"", ""},
  };
  for (const To& c : cases) {
    runCase({.name = c.to,
             .args = {"inbox", "--since", "0", "--to", c.to},
             .routes = {{"GET", "/api/bot/inbox", ok(R"({"messages":[]})")}},
             .sent = {std::string("GET /api/bot/inbox?since=0") + c.query},
             .out = "（没有新消息）\n",
             .config = myBot()});
  }
}

// 80 messages, one a minute; the rows they print in UTC.
std::string eighty(std::vector<std::string>* rows) {
  json::Value list = json::Value::array();
  for (int i = 0; i < 80; ++i) {
    json::Value m = json::Value::object();
    m["at"] = 1764300000 + i * 60;
    const std::string n = std::to_string(i);
    m["from"] = std::string("u") + n;
    m["content"] = std::string("m") + n;
    list.push_back(m);
    std::time_t t = 1764300000 + i * 60;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
    // The row layout "[MM-DD HH:MM] @from: content" matches what the binary prints for each
    // message, so a prefix of rows is the expected output for any limit.
    rows->push_back(std::string("[") + buf + "] @u" + n + ": m" + n + "\n");
  }
  json::Value ans = json::Value::object();
  ans["messages"] = list;
  ans["now"] = 1764304800;
  return json::writeCompact(ans);
}

TEST(Inbox, LimitBoundsOnlyThePrinting) {
  std::vector<std::string> rows;
  const std::string body = eighty(&rows);
  struct Limit {
    std::vector<std::string> args;
    std::size_t lines;
  };
  // The default is 50 rows. A limit of 0 and the negative "=-3" form both still print 1 row.
  // Limits of 79 and 80 print exactly that many. "0x100" prints all 80, so it is read neither as 0
  // nor as the default.
  const Limit cases[] = {
      {{}, 50},
      {{"--limit", "0"}, 1},
      {{"--limit=-3"}, 1},
      {{"--limit", "1"}, 1},
      {{"--limit", "79"}, 79},
      {{"--limit", "80"}, 80},
      {{"--limit", "0x100"}, 80},
  };
  std::vector<CommandCase> runs;
  for (const Limit& c : cases) {
    std::vector<std::string> args = {"inbox", "--since", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string want;
    for (std::size_t i = 0; i < c.lines; ++i) want += rows[i];
    runs.push_back({.name = testing::PrintToString(args), .args = args, .out = want});
  }
  json::Value all;
  std::string err;
  ASSERT_TRUE(json::parseJSON(body, &all, &err)) << err;
  // --json ignores --limit: the output equals the parsed answer re-indented, all 80 messages
  // included.
  runs.push_back({.name = "--json prints them all",
                  .args = {"inbox", "--since", "0", "--json", "--limit", "2"},
                  .out = json::writeIndented(all) + "\n"});
  // Every run shares the same route, request and login, so they are filled in after the cases are
  // built.
  for (CommandCase& c : runs) {
    c.routes = {{"GET", "/api/bot/inbox", ok(body)}};
    c.sent = {"GET /api/bot/inbox?since=0"};  // the limit is never sent
    c.config = myBot();
    runCase(c);
  }
}

TEST(Inbox, LimitSkipsNonObjectsWithoutCountingThem) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  logIn(sb, srv.url());
  srv.on("GET", "/api/bot/inbox",
         ok(R"({"messages":[{"from":"a","content":"1"},"x",[],{"from":"b","content":"2"},{"from":"c"}]})"));
  Result r = sb.bot({"inbox", "--limit", "2"});
  EXPECT_EQ(r.out, "[01-01 00:00] @a: 1\n[01-01 00:00] @b: 2\n");
}

TEST(Inbox, JsonIsANewObjectOfMessagesAndNow) {
  struct Case {
    const char* body;
    const char* out;
  };
  // --json builds a new object holding only "messages" and "now". Missing members become null,
  // other keys such as "extra" are dropped, and values keep their JSON types ("123" stays a
  // string).
  const Case cases[] = {
      {"{}", "{\n  \"messages\": null,\n  \"now\": null\n}\n"},
      {R"({"messages":[],"now":"123","extra":1})", "{\n  \"messages\": [],\n  \"now\": \"123\"\n}\n"},
      {R"({"messages":[5,{"a":"<"}],"now":1.5})",
       "{\n  \"messages\": [\n    5,\n    {\n      \"a\": \"\\u003c\"\n    }\n  ],\n  \"now\": 1.5\n}\n"},
  };
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  logIn(sb, srv.url());
  // One sandbox and server serve every case; each pass registers the inbox route again with that
  // case's body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    srv.on("GET", "/api/bot/inbox", ok(c.body));
    Result r = sb.bot({"inbox", "--json"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Inbox, SinceValuesAgainstTheClock) {
  struct Case {
    const char* since;
    bool relative;
    std::int64_t value;  // an offset from now, or the absolute value sent
  };
  // Relative forms count back from now: an empty or blank value and an unknown word such as
  // "yesterday" mean one day, and h/m/s/d take fractions and exponents (1.5d = 129600 s, 1e3d =
  // 86400000 s). "1.5s" gives -1, so seconds come out whole. A leading '-' on a relative value
  // points forward (+1800). A bare integer, negative or zero, is sent as an absolute value
  // unchanged.
  const Case cases[] = {
      {"", true, -86400},
      {"   ", true, -86400},
      {"2h", true, -7200},
      {"30m", true, -1800},
      {"-30m", true, 1800},
      {"1.5s", true, -1},
      {"1d", true, -86400},
      {"1.5d", true, -129600},
      {"1e3d", true, -86400000},
      {"yesterday", true, -86400},
      {"1764300000", false, 1764300000},
      {"0", false, 0},
      {"-20", false, -20},
  };
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  logIn(sb, srv.url());
  srv.on("GET", "/api/bot/inbox", ok(R"({"messages":[]})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("since \"") + c.since + "\"");
    // Clearing the recorded requests makes the count of 1 and index 0 refer to this case's request
    // only.
    srv.clear();
    // The binary reads the clock somewhere between before and after, so a relative since must land
    // in [before+offset, after+offset] even if a second ticks during the run.
    std::int64_t before = std::time(nullptr);
    Result r = sb.bot({"inbox", "--since", c.since});
    std::int64_t after = std::time(nullptr);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(srv.requests().size(), 1u);
    std::int64_t sent = sinceOf(srv.requests()[0].target);
    if (c.relative) {
      EXPECT_GE(sent, before + c.value);
      EXPECT_LE(sent, after + c.value);
    } else {
      EXPECT_EQ(sent, c.value);
    }
  }
}

}  // namespace
