// One exchange with a scripted server, in process: answers, URLs, headers, time limits.
#include "e2e/command_case.h"
#include "e2e/request_support.h"

namespace {

using e2e::Reply;
using e2e::ScriptServer;
using json::Value;
using reqtest::call;
using reqtest::closedPort;
using reqtest::Outcome;
using reqtest::reply;
using reqtest::RequestTest;

// Each case gets a fresh ScriptServer, so no route or logged request carries over between cases.
// The expected error goes through e2e::expand with that server's URL before the comparison,
// because the table is written before any port is known.
TEST_F(RequestTest, AnswersBecomeObjectAndError) {
  // 600 opening brackets followed by 600 closing ones is well-formed JSON nested 600 deep. The
  // table expects it to fail as not JSON, so the reader's nesting bound lies below 600.
  std::string deep(600, '[');
  deep += std::string(600, ']');
  // The same depth placed under an object member, so the bound also counts nesting that starts
  // inside an object, not only nesting from a top-level array.
  std::string deepInObject = "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}";
  struct Case {
    std::string name;
    Reply reply;
    bool ok;
    std::string err;
    // Compared with json::writeCompact of the outcome's object. "{}" covers a failed parse and
    // also a body that parses to something other than an object, such as an array, a string or
    // null.
    std::string obj;  // compact form
  };
  // With gzip set, ScriptServer's answer compresses the body with gzipText and adds
  // Content-Encoding: gzip. The client must then decompress both a JSON success and a plain-text
  // error.
  Reply gz = reply(200, "{\"z\":true}");
  gz.gzip = true;
  Reply gzErr = reply(500, "oops\n", {{"Content-Type", "text/plain"}});
  gzErr.gzip = true;
  // Rules the table pins down: any status from 300 to 399 fails with the 3xx text, whatever the
  // Location header or body says. An error status takes the text of a nonempty string or numeric
  // error member, else the trimmed body, else the status line when the body is blank (409 with an
  // empty error member yields the whole trimmed body). Invalid UTF-8 in a string comes back as the
  // replacement character's bytes.
  const Case cases[] = {
      {"object", reply(200, "{\"a\":1,\"b\":\"x\"}"), true, "", "{\"a\":1,\"b\":\"x\"}"},
      {"array", reply(200, "[]"), true, "", "{}"},
      {"empty body", reply(200, ""), true, "", "{}"},
      {"invalid JSON", reply(200, "{\"a\":"), false, "服务器的回答不是 JSON（200，{server}）", "{}"},
      {"an HTML page", reply(200, "<html>portal</html>", {{"Content-Type", "text/html"}}), false,
       "服务器的回答不是 JSON（200，{server}）", "{}"},
      {"blanks only", reply(200, " \r\n"), true, "", "{}"},
      {"string", reply(200, "\"str\""), true, "", "{}"},
      {"null", reply(200, "null"), true, "", "{}"},
      {"white space around", reply(200, " \r\n{\"a\":2}\n"), true, "", "{\"a\":2}"},
      {"invalid UTF-8", reply(200, "{\"a\":\"x\xff\"}"), true, "", "{\"a\":\"x\xEF\xBF\xBD\"}"},
      {"too deep", reply(200, deep), false, "服务器的回答不是 JSON（200，{server}）", "{}"},
      {"too deep in object", reply(200, deepInObject), false, "服务器的回答不是 JSON（200，{server}）", "{}"},
      // A 3xx that is not followed is no answer of the service's, whatever its body holds.
      {"302 without Location", reply(302, "{\"a\":3}"), false,
       "服务器的回答是没有跟随的 3xx（302，{server}）", "{}"},
      {"302 with an empty Location", reply(302, "{}", {{"Location", ""}}), false,
       "服务器的回答是没有跟随的 3xx（302，{server}）", "{}"},
      {"302 with a blank Location", reply(302, "{}", {{"Location", " \t"}}), false,
       "服务器的回答是没有跟随的 3xx（302，{server}）", "{}"},
      {"302 not followed, not JSON", reply(302, "<a href=x>"), false,
       "服务器的回答是没有跟随的 3xx（302，{server}）", "{}"},
      {"301 without Location", reply(301, ""), false, "服务器的回答是没有跟随的 3xx（301，{server}）", "{}"},
      {"303 without Location", reply(303, ""), false, "服务器的回答是没有跟随的 3xx（303，{server}）", "{}"},
      {"307 without Location", reply(307, "{}"), false, "服务器的回答是没有跟随的 3xx（307，{server}）",
       "{}"},
      {"308 with an empty Location", reply(308, "{}", {{"Location", ""}}), false,
       "服务器的回答是没有跟随的 3xx（308，{server}）", "{}"},
      {"300 with a Location", reply(300, "{}", {{"Location", "/api/other"}}), false,
       "服务器的回答是没有跟随的 3xx（300，{server}）", "{}"},
      {"304", reply(304, ""), false, "服务器的回答是没有跟随的 3xx（304，{server}）", "{}"},
      {"305 with a Location", reply(305, "{}", {{"Location", "/api/other"}}), false,
       "服务器的回答是没有跟随的 3xx（305，{server}）", "{}"},
      {"306", reply(306, "{}"), false, "服务器的回答是没有跟随的 3xx（306，{server}）", "{}"},
      {"399", reply(399, "{\"a\":1}"), false, "服务器的回答是没有跟随的 3xx（399，{server}）", "{}"},
      {"204", reply(204, ""), true, "", "{}"},
      {"201", reply(201, "{\"id\":7}"), true, "", "{\"id\":7}"},
      {"error member", reply(500, "{\"error\":\"boom\"}"), false, "boom", "{\"error\":\"boom\"}"},
      {"404 empty", reply(404, ""), false, "404 Not Found", "{}"},
      {"plain text", reply(400, "bad input\n", {{"Content-Type", "text/plain"}}), false, "bad input", "{}"},
      {"numeric error", reply(403, "{\"error\":42}"), false, "42", "{\"error\":42}"},
      {"empty error member", reply(409, " {\"error\":\"\"} "), false, "{\"error\":\"\"}", "{\"error\":\"\"}"},
      {"blank body", reply(503, " \n\t"), false, "503 Service Unavailable", "{}"},
      {"error array", reply(422, "[1]"), false, "[1]", "{}"},
      {"teapot", reply(418, ""), false, "418 I'm a teapot", "{}"},
      {"gzip", gz, true, "", "{\"z\":true}"},
      {"gzip error text", gzErr, false, "oops", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer s;
    // Only GET /api/me is routed, so a client that sent anything else would get the server's 404
    // "no route" body instead.
    s.on("GET", "/api/me", c.reply);
    Outcome o = call(s.url(), "GET", "/api/me");
    EXPECT_EQ(o.ok, c.ok);
    // An empty expected error means success carries no error text at all, not merely ok set to
    // true.
    EXPECT_EQ(o.err, e2e::expand(c.err, s.url(), ""));
    EXPECT_EQ(json::writeCompact(o.obj), c.obj);
  }
}

// A peer that hangs up in the middle of its answer has not answered: whatever part of the body
// arrived is not taken for the whole, whatever the status said.
TEST_F(RequestTest, AnswerCutOffByThePeerIsAFailure) {
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"success status", 200, "{\"a\":\"0123456789012345678901234567890123456789\"}"},
      {"error status", 502, "0123456789abcdefghij"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer s;
    Reply r = reply(c.status, c.body);
    // closeMidBody makes the content provider write only half the body and then return false, so
    // the response ends while the declared Content-Length is still unmet.
    r.closeMidBody = true;
    s.on("GET", "/api/me", r);
    Outcome o = call(s.url(), "GET", "/api/me");
    EXPECT_FALSE(o.ok);
    // The error text is the connect text, the server, the method word and the full URL, followed
    // by the transport's own message. That message is only checked to be nonempty.
    std::string prefix = "连不上服务器（" + s.url() + "）：Get \"" + s.url() + "/api/me\": ";
    EXPECT_EQ(o.err.substr(0, prefix.size()), prefix) << o.err;
    EXPECT_GT(o.err.size(), prefix.size());
    EXPECT_EQ(json::writeCompact(o.obj), "{}");
  }
}

TEST_F(RequestTest, BrokenGzipStreamIsAFailure) {
  ScriptServer s;
  // The header claims gzip but the flag is unset, so the body is plain JSON. Decompression
  // therefore fails at the first bytes, and the failure uses the connect prefix with the
  // decompressor's message.
  s.on("GET", "/api/me", reply(200, "{\"not\":\"gzip\"}", {{"Content-Encoding", "gzip"}}));
  Outcome o = call(s.url(), "GET", "/api/me");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.err,
            "连不上服务器（" + s.url() + "）：Get \"" + s.url() + "/api/me\": gzip: incorrect header check");
}

// Past the bound nothing more is read; what was kept must still read as one whole JSON value, or
// the answer is a failure rather than an empty object passed off as the service's.
TEST_F(RequestTest, BodyIsReadUpToEightMebibytes) {
  // 8388608 is 8 × 1048576, the 8 MiB bound on the body the client keeps.
  const std::size_t limit = 8388608;
  struct Case {
    std::string name;
    Reply reply;
    bool ok;
    bool overBound;          // the error is the bound's text
    std::size_t memberSize;  // of a, when the body read as an object
  };
  // '{"a":"' is 6 bytes and '"}' is 2, so limit − 8 x's make a body of exactly 8388608 bytes.
  std::string exact = "{\"a\":\"" + std::string(limit - 8, 'x') + "\"}";
  // limit x's plus the 8 framing bytes puts this body 8 bytes past the bound.
  std::string over = "{\"a\":\"" + std::string(limit, 'x') + "\"}";
  // The object closes 1024 bytes before the bound and is followed by 1 MiB of spaces. The kept
  // prefix still parses as the whole object, so this case expects success with a member of limit −
  // 1024 bytes.
  std::string spaceAfter = "{\"a\":\"" + std::string(limit - 1024, 'x') + "\"}" + std::string(1 << 20, ' ');
  // gzipText shrinks a run of x's far below 8 MiB on the wire. These cases show the bound applies
  // to the decompressed bytes, not to the transferred ones.
  Reply gzOver = reply(200, over);
  gzOver.gzip = true;
  Reply gzExact = reply(200, exact);
  gzExact.gzip = true;
  const Case cases[] = {
      {"exactly the limit", reply(200, exact), true, false, limit - 8},
      {"exactly the limit, gzip", gzExact, true, false, limit - 8},
      {"whole object, then white space past the limit", reply(200, spaceAfter), true, false, limit - 1024},
      {"over the limit", reply(200, over), false, true, 0},
      {"over the limit, gzip", gzOver, false, true, 0},
      {"over the limit, error status", reply(500, std::string(limit + 4096, 'y')), false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer s;
    s.on("GET", "/api/bot/inbox", c.reply);
    // The server is given with a trailing slash and the path with a query. The route still matches
    // because ScriptServer matches on the part before '?'.
    Outcome o = call(s.url() + "/", "GET", "/api/bot/inbox?since=0");
    EXPECT_EQ(o.ok, c.ok);
    // The bound's error names the server exactly as given, slash included; cases within the bound
    // carry no error at all.
    EXPECT_EQ(o.err, c.overBound ? "服务器的回答超过 8 MiB，读不了（" + s.url() + "/）" : "");
    // A failed read leaves no member a in obj, and the case expects its string to be empty.
    EXPECT_EQ(json::str(json::member(o.obj, "a")).size(), c.memberSize);
  }
}

TEST_F(RequestTest, UrlIsServerWithoutTrailingSlashesPlusPath) {
  struct Case {
    std::string suffix, path, target;
  };
  // For example, "/base//" with "/api/me" gives "/base/api/me": every trailing slash of the server
  // is dropped before the path is appended, and the query goes through verbatim.
  const Case cases[] = {
      {"", "/api/me", "/api/me"},
      {"/", "/api/me", "/api/me"},
      {"///", "/api/me", "/api/me"},
      {"/base", "/api/me", "/base/api/me"},
      {"/base//", "/api/me", "/base/api/me"},
      {"", "/api/users/search?q=a+b%2F%E4%BD%A0", "/api/users/search?q=a+b%2F%E4%BD%A0"},
      {"/base", "/api/bot/inbox?since=5&to=bob", "/base/api/bot/inbox?since=5&to=bob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix + c.path);
    ScriptServer s;
    Outcome o = call(s.url() + c.suffix, "GET", c.path);
    std::vector<e2e::Received> got = s.requests();
    // No route is set, so the reply is a 404. The test only checks the target the server logged,
    // and expects exactly one request.
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].target, c.target);
  }
}

TEST_F(RequestTest, BadServerUrls) {
  ScriptServer s;
  // A live server's port makes the URLs reachable if the client accepted them; the final check
  // proves none of them reached it.
  std::string port = std::to_string(s.port());
  struct Case {
    std::string server;
    std::string err;  // exact text
  };
  // The first two fail while the URL is parsed and carry bare text. The others parse but lack an
  // http scheme, so they get the connect prefix with the server as given.
  const Case cases[] = {
      {"http://[::1", "Bad IPv6 address"},
      {"http://127.0.0.1:" + port + "/a b", "Bad path"},
      {"127.0.0.1:" + port, "连不上服务器（127.0.0.1:" + port + "）：Get \"127.0.0.1:" + port +
                                "/api/me\": unsupported protocol scheme \"\""},
      {"example.com/",
       "连不上服务器（example.com/）：Get \"example.com/api/me\": unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1:" + port, "连不上服务器（ftp://127.0.0.1:" + port + "）：Get \"ftp://127.0.0.1:" +
                                      port + "/api/me\": unsupported protocol scheme \"ftp\""},
      {"", "连不上服务器（）：Get \"/api/me\": unsupported protocol scheme \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    Outcome o = call(c.server, "GET", "/api/me");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(json::writeCompact(o.obj), "{}");
  }
  EXPECT_TRUE(s.requests().empty());
}

TEST_F(RequestTest, HeadersAndBody) {
  struct Case {
    std::string method;
    bool payload;
    std::string token;
  };
  const Case cases[] = {{"GET", false, ""},
                        {"GET", false, "tok-1"},
                        {"POST", true, ""},
                        {"POST", true, "tok-2"},
                        {"POST", false, "tok-3"}};
  // Members are given as to, text, task; the expected body lists them as task, text, to, so they
  // are written in key order with the inner quotes escaped.
  Value payload = {{"to", "bob"}, {"text", "你好 \"x\""}, {"task", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.token);
    ScriptServer s;
    s.on(c.method, "/api/bot/say", reply(200, "{}"));
    Outcome o = call(s.url(), c.method, "/api/bot/say", c.payload ? &payload : nullptr, c.token);
    EXPECT_TRUE(o.ok) << o.err;
    std::vector<e2e::Received> got = s.requests();
    ASSERT_EQ(got.size(), 1U);
    const e2e::Received& r = got[0];
    EXPECT_EQ(r.method, c.method);
    // Content-Type is sent even on a GET with no body.
    EXPECT_EQ(r.headerCount("content-type"), 1U);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.headerCount("accept"), 1U);
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.headerCount("user-agent"), 1U);
    EXPECT_EQ(r.header("user-agent"), "quilbo-bot/" QUILBO_VERSION);
    EXPECT_EQ(r.headerCount("authorization"), c.token.empty() ? 0U : 1U);
    EXPECT_EQ(r.header("authorization"), c.token.empty() ? "" : "Bearer " + c.token);
    // No Expect header is sent, so the client never waits for a 100 Continue before sending the
    // body.
    EXPECT_EQ(r.headerCount("expect"), 0U);
    EXPECT_EQ(r.headerCount("cookie"), 0U);
    EXPECT_NE(r.header("accept-encoding").find("gzip"), std::string::npos);
    EXPECT_EQ(r.body, c.payload ? "{\"task\":\"\",\"text\":\"你好 \\\"x\\\"\",\"to\":\"bob\"}" : "");
    // Content-Length appears only for POST, including a POST without payload, where the body is
    // empty and the length is "0".
    EXPECT_EQ(r.header("content-length"), c.method == "POST" ? std::to_string(r.body.size()) : "");
  }
}

TEST_F(RequestTest, LargeBodyIsSentWhole) {
  ScriptServer s;
  // 3 << 20 is 3145728 bytes of 'z'. The server must log the whole compact payload, and still no
  // Expect header.
  Value payload = {{"text", std::string(3 << 20, 'z')}};
  Outcome o = call(s.url(), "POST", "/api/bot/say", &payload, "t");
  std::vector<e2e::Received> got = s.requests();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].body, json::writeCompact(payload));
  EXPECT_EQ(got[0].headerCount("expect"), 0U);
}

TEST_F(RequestTest, NoAnswerGivesTheConnectText) {
  // closedPort gives a port where nothing listens, so the connection is refused rather than left
  // without an answer.
  int port = closedPort();
  std::string server = "http://127.0.0.1:" + std::to_string(port) + "/";
  struct Case {
    std::string method, word;
  };
  const Case cases[] = {{"GET", "Get"}, {"POST", "Post"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Value payload = Value::object();
    Outcome o = call(server, c.method, "/api/login", &payload);
    EXPECT_FALSE(o.ok);
    std::string prefix = "连不上服务器（" + server + "）：" + c.word +
                         " \"http://127.0.0.1:" + std::to_string(port) + "/api/login\": ";
    EXPECT_EQ(o.err.substr(0, prefix.size()), prefix);
    EXPECT_GT(o.err.size(), prefix.size());
    // "onnect" matches both "connect" and "Connect" in the transport's message, since the case of
    // that letter is not fixed.
    EXPECT_NE(o.err.find("onnect"), std::string::npos) << o.err;
  }
}

TEST_F(RequestTest, NeverAnsweringServerHitsTheTimeLimit) {
  ScriptServer s;
  Reply slow = reply(200, "{}");
  // The 8 s delay waits on stopCv, so the server's destructor cuts it short and the test does not
  // wait it out.
  slow.delay = std::chrono::milliseconds(8000);
  s.on("GET", "/api/me", slow);
  // The limit is 1.5 s; TearDown puts it back to 120000 ms for later tests.
  client::setTimeLimit(std::chrono::milliseconds(1500));
  auto start = std::chrono::steady_clock::now();
  Outcome o = call(s.url(), "GET", "/api/me");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(o.ok);
  std::string prefix = "连不上服务器（" + s.url() + "）：Get \"" + s.url() + "/api/me\": ";
  EXPECT_EQ(o.err.substr(0, prefix.size()), prefix);
  EXPECT_NE(o.err.find("timed out"), std::string::npos) << o.err;
  // 1400 ms allows for timer slack below the 1500 ms limit. The 4000 ms ceiling is far short of
  // the 8 s delay, showing the limit and not the reply ended the call.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
}

TEST_F(RequestTest, KeptAliveConnectionIsReused) {
  ScriptServer s;
  s.on("GET", "/api/bot/inbox", reply(200, "{\"now\":1}"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(call(s.url(), "GET", "/api/bot/inbox?since=0", nullptr, "t").ok);
  std::vector<e2e::Received> got = s.requests();
  ASSERT_EQ(got.size(), 3U);
  // An equal remotePort in the server's log means the client reused one socket. The server keeps
  // connections alive for 60 s and up to 100000 requests.
  EXPECT_EQ(got[0].remotePort, got[1].remotePort);
  EXPECT_EQ(got[1].remotePort, got[2].remotePort);
}

}  // namespace
