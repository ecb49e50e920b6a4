// Where a redirect leads, as the connection reads it: a Location that our own reading and the
// client library's could take for two different hosts never carries the token, the body or even a
// request to the other one; and a 3xx that is not followed is a failure, not an answer.
#include <chrono>

#include "e2e/command_case.h"
#include "e2e/mcp_session.h"
#include "e2e/request_support.h"

namespace {

using e2e::ScriptServer;
using json::Value;
using reqtest::call;
using reqtest::Outcome;
using reqtest::reply;
using reqtest::RequestTest;

// Host and port without a scheme, so a Location can begin with the home server's own authority
// text.
std::string hostPort(const ScriptServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }

// The configured host before a backslash and an '@', another listener after them: the library
// connects to the one after the '@'.
TEST_F(RequestTest, LocationWithUserInfoBeforeAnotherHostReachesNobody) {
  struct Case {
    const char* method;
    int status;
    // The lambdas capture nothing, so they convert to this plain function pointer and the table
    // stays an array of aggregates.
    std::string (*location)(const ScriptServer& home, const ScriptServer& other);
  };
  // Each Location puts the home authority before an '@', hiding the separator as a raw backslash,
  // as %5C, or relying on a scheme-relative "//" form. The redirect codes cover both a GET (301,
  // 302) and a POST that would keep its body (307, 308).
  const Case cases[] = {
      {"GET", 302,
       [](const ScriptServer& h, const ScriptServer& o) {
         return "http://" + hostPort(h) + "\\@localhost:" + std::to_string(o.port()) + "/api/me";
       }},
      {"POST", 307,
       [](const ScriptServer& h, const ScriptServer& o) {
         return "http://" + hostPort(h) + "\\@localhost:" + std::to_string(o.port()) + "/api/login";
       }},
      {"POST", 308,
       [](const ScriptServer& h, const ScriptServer& o) {
         return "http://" + hostPort(h) + "%5C@localhost:" + std::to_string(o.port()) + "/api/login";
       }},
      {"GET", 301,
       [](const ScriptServer& h, const ScriptServer& o) {
         return "//" + hostPort(h) + "@localhost:" + std::to_string(o.port()) + "/api/me";
       }},
  };
  Value payload = {{"username", "u"}, {"password", "secret1"}};
  for (const Case& c : cases) {
    ScriptServer home, other;
    const std::string path = std::string(c.method) == "GET" ? "/api/me" : "/api/login";
    const std::string location = c.location(home, other);
    SCOPED_TRACE(location);
    home.on(c.method, path, reply(c.status, "", {{"Location", location}}));
    // The other listener answers both methods with a marker, so any follow would succeed there and
    // be recorded.
    other.on("GET", path, reply(200, "{\"via\":\"other\"}"));
    other.on("POST", path, reply(200, "{\"via\":\"other\"}"));
    Outcome o = call(home.url(), c.method, path, std::string(c.method) == "POST" ? &payload : nullptr, "tok");
    // The whole call must fail with the authority message, not fall back to some other error, and
    // home sees only the first request.
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.err.find("refused a redirect to an address whose authority holds "), std::string::npos)
        << o.err;
    EXPECT_EQ(home.requests().size(), 1U);
    // Any request at all reaching the other listener is a failure, reported with the token and
    // body it carried.
    for (const e2e::Received& r : other.requests())
      ADD_FAILURE() << "the other listener got " << r.method << " " << r.target << ", authorization \""
                    << r.header("authorization") << "\", body \"" << r.body << "\"";
  }
}

// The line of a 3xx that is not followed.
std::string unfollowed(int status) {
  // {server} is the same placeholder the configuration text uses.
  return "✗ 服务器的回答是没有跟随的 3xx（" + std::to_string(status) + "，{server}）\n";
}

// 3xx answers that are not followed: each a failure of the command, the configuration as it was.
TEST(Unfollowed3xx, EachIsAFailureThatChangesNothing) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // 300 and 305 stay unfollowed even with a usable Location, and 301, 302, 307 and 308 stay
  // unfollowed when Location is missing or empty. 304 and the unassigned 306 and 399 are covered
  // too.
  const Case cases[] = {
      {300, {{"Location", "/api/other"}}},
      {301, {}},
      {302, {}},
      {302, {{"Location", ""}}},
      {303, {}},
      {304, {}},
      {305, {{"Location", "/api/other"}}},
      {306, {}},
      {307, {{"Location", ""}}},
      {308, {}},
      {399, {}},
  };
  // .file = before requires the configuration on disk to be byte-for-byte unchanged after each
  // failure.
  const std::string before = e2e::cfgFile("{server}", "tok", "mybot", "N", true);
  const std::string me = R"({"user":{"username":"other","nickname":"O"}})";
  for (const Case& c : cases) {
    // A 304 carries no body.
    const std::string body = c.status == 304 ? "" : me;
    e2e::runCase({.name = "whoami " + std::to_string(c.status),
                  .args = {"whoami"},
                  .routes = {{"GET", "/api/me", reply(c.status, body, c.headers)}},
                  .sent = {"GET /api/me"},
                  .err = unfollowed(c.status),
                  .status = 1,
                  .config = before,
                  .file = before});
    e2e::runCase(
        {.name = "say " + std::to_string(c.status),
         .args = {"say", "bob", "hi"},
         .routes = {{"POST", "/api/bot/say", reply(c.status, c.status == 304 ? "" : "{}", c.headers)}},
         .sent = {R"(POST /api/bot/say {"task":"","text":"hi","to":"bob"})"},
         .err = unfollowed(c.status),
         .status = 1,
         .config = before,
         .file = before});
  }
  // The 302 carries a token in its body, yet login must neither take it nor rewrite the
  // configuration.
  e2e::runCase({.name = "login",
                .args = {"login", "--user", "mybot", "--pass", "pw"},
                .routes = {{"POST", "/api/login", reply(302, R"({"token":"t2"})")}},
                .sent = {R"(POST /api/login {"password":"pw","username":"mybot"})"},
                .err = unfollowed(302),
                .status = 1,
                .config = before,
                .file = before});
}

TEST(Unfollowed3xx, AgentModeGetsAnErrorResult) {
  using namespace std::chrono_literals;
  e2e::Sandbox sb;
  ScriptServer srv;
  e2e::logIn(sb, srv.url());
  srv.on("POST", "/api/bot/say", reply(302, "{}"));
  // In agent mode the same failure becomes a tool result: isError is true, structuredContent is
  // absent, and the text is the line without the mark and newline, naming the real server URL.
  e2e::McpSession mcp(sb, {});
  ASSERT_TRUE(mcp.initialize());
  mcp.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send_message",)"
           R"("arguments":{"to":"bob","text":"hi"}}})");
  Value got;
  std::string err;
  ASSERT_TRUE(json::parseJSON(mcp.line(10000ms), &got, &err)) << err;
  const Value& result = json::member(got, "result");
  EXPECT_TRUE(json::isTrue(json::member(result, "isError")));
  EXPECT_FALSE(result.contains("structuredContent"));
  EXPECT_EQ(json::str(json::member(result["content"][0], "text")),
            "服务器的回答是没有跟随的 3xx（302，" + srv.url() + "）");
  // Closing stdin ends the session, which must then exit with status 0 within the bound.
  mcp.closeInput();
  EXPECT_EQ(mcp.wait(5000ms), 0);
}

}  // namespace
