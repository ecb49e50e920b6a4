// The server's pure helpers: query parameters, bearer tokens, user ids, conversation ids, user
// names, the since reader, the framing rules of a head, the chunked decoder, and an answer's bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/auth.h"
#include "server/http_layer.h"
#include "server/toolkit.h"

namespace {

TEST(ServerQueryParam, DecodesTheFirstOfItsName) {
  struct Case {
    std::string target, key, want;
    bool present;
  };
  const Case cases[] = {
      {"/api/bot/inbox?since=5&to=bob", "to", "bob", true},
      {"/api/bot/inbox?since=5&to=bob", "since", "5", true},
      {"/api/users/search?q=a+b%20c", "q", "a b c", true},
      {"/api/users/search?q=%E5%AD%97", "q", "字", true},
      {"/api/users/search?q=100%", "q", "100%", true},
      {"/api/users/search?q=%zz", "q", "%zz", true},
      {"/api/x?a=1&a=2", "a", "1", true},
      {"/api/x?a", "a", "", true},
      {"/api/x?a=", "a", "", true},
      {"/api/x?%61=1", "a", "1", true},
      {"/api/x?ab=1", "a", "", false},
      {"/api/x", "a", "", false},
      {"/api/x?", "a", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.key);
    server::Request req;
    req.target = c.target;
    bool present = !c.present;
    EXPECT_EQ(server::queryParam(req, c.key, &present), c.want);
    EXPECT_EQ(present, c.present);
  }
}

TEST(ServerBearerToken, TakesTheTokenOfTheBearerScheme) {
  struct Case {
    std::string header, want;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER\tabc", "abc"},
      {"  Bearer   abc  ", "abc"},
      {"Bearerabc", ""},
      {"Bearer", ""},
      {"Bearer ", ""},
      {"Basic abc", ""},
      {"", ""},
      {"Token abc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.header + "\"");
    EXPECT_EQ(server::bearerToken(c.header), c.want);
  }
}

TEST(ServerUserId, WritesAndReadsPublicIds) {
  EXPECT_EQ(server::userId(12), "u_12");
  struct Case {
    std::string text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"u_12", 12},
      {"12", 12},
      {"u_1", 1},
      {"u_0", 0},
      {"u_-3", 0},
      {"u_", 0},
      {"", 0},
      {"u_12x", 0},
      {"x12", 0},
      {"U_12", 0},
      {"u_99999999999999999999", 0},
      {" 12", 0},
      {"u_+12", 0},
      {"+12", 0},
      {"u_-0", 0},
      {"u_012", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(server::parseUserId(c.text), c.want);
  }
}

TEST(ServerCharId, IsTheSameFromEitherSide) {
  struct Case {
    std::string a, b, want;
  };
  const Case cases[] = {
      {"alice", "bobby", "dm:alice:bobby"},
      {"bobby", "alice", "dm:alice:bobby"},
      {"Alice", "BOBBY", "dm:alice:bobby"},
      {"zed_1", "Zed_0", "dm:zed_0:zed_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " " + c.b);
    EXPECT_EQ(server::charId(c.a, c.b), c.want);
  }
}

TEST(ServerUsername, RulesAndBareNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"abcd", true},
      {"a_b_1", true},
      {std::string(20, 'x'), true},
      {"abc", false},
      {std::string(21, 'x'), false},
      {"ab cd", false},
      {"ab-cd", false},
      {"字字字字", false},
      {"", false},
      {"abcd\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.name + "\"");
    EXPECT_EQ(server::validUsername(c.name), c.valid);
  }
  EXPECT_EQ(server::bareName("  @alice "), "alice");
  EXPECT_EQ(server::bareName("@@alice"), "@alice");
  EXPECT_EQ(server::bareName("\u3000bob\t"), "bob");
}

// since= as the inbox reads it: decoded from the query (%2B is a '+', a bare + a space), then the
// client's integer rule, white space around it allowed.
TEST(ServerSince, ReadsTheQueryAsTheClientReadsAnInteger) {
  constexpr std::int64_t Unset = 123;
  struct Case {
    std::string query;
    bool ok;
    std::int64_t want;
  };
  const Case cases[] = {
      {"since=0", true, 0},
      {"since=1764300000", true, 1764300000},
      {"since=%2B5", true, 5},
      {"since=-5", true, -5},
      {"since=%2B-5", false, Unset},
      {"since=-%2B5", false, Unset},
      {"since=%2B%2B5", false, Unset},
      {"since=+5", true, 5},    // " 5"
      {"since=+-5", true, -5},  // " -5"
      {"since=%205%20", true, 5},
      {"since=%E3%80%805", true, 5},  // an ideographic space
      {"since=5%205", false, Unset},
      {"since=%2B", false, Unset},
      {"since=", false, Unset},
      {"since", false, Unset},
      {"since=+", false, Unset},
      {"since=9223372036854775807", true, INT64_MAX},
      {"since=-9223372036854775808", true, INT64_MIN},
      {"since=9223372036854775808", false, Unset},
      {"since=5s", false, Unset},
      {"since=1.5", false, Unset},
      {"to=bob", true, Unset},
      {"since=7&since=x", true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    server::Request req;
    req.target = "/api/bot/inbox?" + c.query;
    std::int64_t got = Unset;
    EXPECT_EQ(server::integerParam(req, "since", &got), c.ok);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ServerExactText, FindsWhatTheReaderWouldReplace) {
  struct Case {
    std::string json;
    bool exact;
  };
  const Case cases[] = {
      {R"({"password":"abcdef"})", true},
      {"{\"password\":\"\xef\xbf\xbd\xef\xbf\xbd"
       "abcdef\"}",
       true},
      {"{\"password\":\"\xff\xfe"
       "abcdef\"}",
       false},
      {"{\"password\":\"\xc0\xc1"
       "abcdef\"}",
       false},
      {R"({"password":"\ud800abcdef"})", false},
      {R"({"password":"\udc00abcdef"})", false},
      {R"({"password":"\ud83d\ude00abcdef"})", true},
      {R"({"password":"\\ud800abcdef"})", true},
      {R"({"password":"\ufffdabcdef"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(server::exactText(c.json), c.exact);
  }
}

TEST(ServerFramingRules, HeadsAreCheckedByTheRfc) {
  using server::Framing;
  struct Case {
    const char* name;
    bool http11;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    Framing framing;
  };
  const std::pair<std::string, std::string> host{"host", "x"};
  const std::vector<Case> cases = {
      {"no body", true, {host}, 0, Framing::None},
      {"a length", true, {host, {"content-length", "5"}}, 0, Framing::Length},
      {"chunked", true, {host, {"transfer-encoding", "Chunked"}}, 0, Framing::Chunked},
      {"identity", true, {host, {"transfer-encoding", "identity"}}, 400, Framing::None},
      {"chunked, identity", true, {host, {"transfer-encoding", "chunked, identity"}}, 400, Framing::None},
      {"gzip, chunked", true, {host, {"transfer-encoding", "gzip, chunked"}}, 501, Framing::None},
      {"gzip then chunked in two fields",
       true,
       {host, {"transfer-encoding", "gzip"}, {"transfer-encoding", "chunked"}},
       501,
       Framing::None},
      {"chunked twice", true, {host, {"transfer-encoding", "chunked, chunked"}}, 400, Framing::None},
      {"an empty coding", true, {host, {"transfer-encoding", ""}}, 400, Framing::None},
      {"with a length",
       true,
       {host, {"transfer-encoding", "chunked"}, {"content-length", "3"}},
       400,
       Framing::None},
      {"no host", true, {}, 400, Framing::None},
      {"two hosts", true, {host, host}, 400, Framing::None},
      {"1.0 without a host", false, {}, 0, Framing::None},
      {"1.0 with two", false, {host, host}, 400, Framing::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server::HeadFraming head{c.http11, c.fields};
    Framing got = Framing::None;
    EXPECT_EQ(server::checkFraming(head, &got), c.status);
    if (c.status == 0) {
      EXPECT_EQ(got, c.framing);
    }
  }
}

TEST(ServerTargets, AbsoluteFormIsServedAsItsPath) {
  struct Case {
    std::string target, path, origin;
  };
  const Case cases[] = {
      {"/api/me", "/api/me", "/api/me"},
      {"/api/me?x=1", "/api/me", "/api/me?x=1"},
      {"http://127.0.0.1:8787/api/me?x=1", "/api/me", "/api/me?x=1"},
      {"HTTP://host/api/me", "/api/me", "/api/me"},
      {"http://host", "/", "/"},
      {"http://host?q=1", "/", "/?q=1"},
      {"*", "*", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(server::targetPath(c.target), c.path);
    EXPECT_EQ(server::originForm(c.target), c.origin);
  }
}

TEST(ServerChunkedBody, DecodesOrRefusesAtTheFirstBadByte) {
  using State = server::ChunkedBody::State;
  struct Case {
    const char* name;
    std::string in;
    State state;
    std::string body;
    std::size_t used;  // bytes taken; npos for all of them
  };
  const std::size_t all = std::string::npos;
  const std::vector<Case> cases = {
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nNEXT", State::Done, "abcde", 20},
      {"extensions and a trailer", "3;a=b\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", State::Done, "abc", all},
      {"upper-case hex with zeros", "00A\r\n0123456789\r\n0\r\n\r\n", State::Done, "0123456789", all},
      {"not yet ended", "3\r\nabc\r\n", State::More, "abc", all},
      {"a bare LF after the size", "3\nabc\r\n", State::Bad, "", 2},
      {"a bare LF after the data", "3\r\nabc\n", State::Bad, "abc", all},
      {"a CR without LF", "3\rabc", State::Bad, "", 3},
      {"data longer than its size", "3\r\nabcd\r\n", State::Bad, "abc", all},
      {"no size", "\r\nabc", State::Bad, "", 2},
      {"a size that is not hex", "x\r\n", State::Bad, "", all},
      {"a size past the bound", "11\r\n", State::TooLarge, "", all},
      {"sizes that add up past the bound", "8\r\n12345678\r\n9\r\n", State::TooLarge, "12345678", all},
      {"a huge size", "ffffffffffffffffff\r\n", State::TooLarge, "", all},
      {"a trailer without a colon", "0\r\nnope\r\n", State::Bad, "", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and a byte at a time: the same outcome.
    for (bool bytewise : {false, true}) {
      server::ChunkedBody decoder(16);
      std::string body;
      std::size_t used = 0;
      State state = State::More;
      if (bytewise) {
        for (std::size_t i = 0; i < c.in.size() && state == State::More; ++i) {
          std::size_t one = 0;
          state = decoder.feed(std::string_view(c.in).substr(i, 1), &one, &body);
          used += one;
        }
      } else {
        state = decoder.feed(c.in, &used, &body);
      }
      EXPECT_EQ(state, c.state) << (bytewise ? "a byte at a time" : "whole");
      EXPECT_EQ(body, c.body);
      EXPECT_EQ(used, c.used == all ? c.in.size() : c.used);
    }
  }
}

TEST(ServerStatusText, EveryStatusSentHasItsPhrase) {
  for (int status : {200, 400, 401, 403, 404, 405, 409, 413, 415, 429, 431, 500, 501, 503}) {
    SCOPED_TRACE(status);
    EXPECT_STRNE(server::statusText(status), "Error");
  }
  EXPECT_STREQ(server::statusText(404), "Not Found");
  EXPECT_STREQ(server::statusText(299), "Error");
}

// Every answer's Content-Length counts the bytes of its body, the busy answer's Chinese text too.
TEST(ServerAnswerBytes, WritesTheHeadAroundTheBody) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    bool close;
    std::string want;
  };
  // The head up to Content-Length, the length of the body in bytes, the rest of the head, the body.
  const auto bytes = [](const std::string& head, const std::string& rest, const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n" + rest + "\r\n" + body;
  };
  const Case cases[] = {
      {"busy, closing",
       503,
       {{"Retry-After", "1"}},
       true,
       bytes("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n",
             "Retry-After: 1\r\nConnection: close\r\n", "{\"error\":\"服务器正忙，稍后再试\"}")},
      {"not found, kept alive",
       404,
       {},
       false,
       bytes("HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\n",
             "Connection: keep-alive\r\n", "{\"error\":\"没有这个接口\"}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server::Response res;
    server::answerStatus(res, c.status);
    res.headers = c.headers;
    EXPECT_EQ(server::answerBytes(res, c.close), c.want);
  }
}

}  // namespace
