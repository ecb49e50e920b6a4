// One exchange with a scripted server: redirects and proxies in process; through the built binary,
// the 8 MiB bound as commands report it and libcurl loaded only by the commands that send.
#include "config/cfg.h"
#include "e2e/request_support.h"

namespace {

using e2e::Reply;
using e2e::ScriptServer;
using json::Value;
using reqtest::call;
using reqtest::Outcome;
using reqtest::reply;
using reqtest::RequestTest;
using reqtest::ScopedEnv;

std::string connectPrefix(const std::string& server, const std::string& word, const std::string& path) {
  // Failures of a request read as: the server, the method word capitalised ("Get", "Post"), and
  // the full quoted URL, followed by the cause.
  return "连不上服务器（" + server + "）：" + word + " \"" + server + path + "\": ";
}

TEST_F(RequestTest, RedirectOfAPostFollowsTheUsualRules) {
  struct Case {
    int status;
    std::string method;  // of the repeated request
    bool keepsBody;
  };
  // 301, 302 and 303 repeat a POST as a GET without its body; 307 and 308 repeat it as a POST with
  // the body and a matching content-length.
  const Case cases[] = {{301, "GET", false},
                        {302, "GET", false},
                        {303, "GET", false},
                        {307, "POST", true},
                        {308, "POST", true}};
  Value payload = {{"username", "u"}, {"password", "p"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptServer s;
    s.on("POST", "/api/login", reply(c.status, "", {{"Location", "/api/next?x=1"}}));
    s.on(c.method, "/api/next", reply(200, "{\"token\":\"t\"}"));
    Outcome o = call(s.url(), "POST", "/api/login", &payload, "old");
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_EQ(json::writeCompact(o.obj), "{\"token\":\"t\"}");
    std::vector<e2e::Received> next = s.requestsTo("/api/next");
    ASSERT_EQ(next.size(), 1U);
    EXPECT_EQ(next[0].method, c.method);
    // The relative Location keeps its query string, and a single content-type header shows the
    // repeated request does not add a second one.
    EXPECT_EQ(next[0].target, "/api/next?x=1");
    EXPECT_EQ(next[0].body, c.keepsBody ? json::writeCompact(payload) : "");
    EXPECT_EQ(next[0].header("content-length"), c.keepsBody ? std::to_string(next[0].body.size()) : "");
    EXPECT_EQ(next[0].header("authorization"), "Bearer old");  // same host: the token goes along
    EXPECT_EQ(next[0].headerCount("content-type"), 1U);
  }
}

TEST_F(RequestTest, ABodyGoesToAnotherOriginOnlyAsAGetWithoutIt) {
  struct Case {
    int status;
    bool followed;  // as a GET without body or token
  };
  // other is a different port on the same address, so it counts as another origin. 301, 302 and
  // 303 reach it as a bare GET without token; 307 and 308 are refused before any request, naming
  // the status and the target.
  const Case cases[] = {{301, true}, {302, true}, {303, true}, {307, false}, {308, false}};
  Value payload = {{"username", "u"}, {"password", "secret1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptServer s, other;
    const std::string target = other.url() + "/api/next";
    s.on("POST", "/api/login", reply(c.status, "", {{"Location", target}}));
    other.on("GET", "/api/next", reply(200, "{\"via\":\"other\"}"));
    other.on("POST", "/api/next", reply(200, "{\"via\":\"other\"}"));
    Outcome o = call(s.url(), "POST", "/api/login", &payload, "tok");
    EXPECT_EQ(o.ok, c.followed) << o.err;
    if (c.followed) {
      ASSERT_EQ(other.requests().size(), 1U);
      EXPECT_EQ(other.requests()[0].method, "GET");
      EXPECT_EQ(other.requests()[0].body, "");
      EXPECT_EQ(other.requests()[0].headerCount("authorization"), 0U);
    } else {
      EXPECT_TRUE(other.requests().empty());
      EXPECT_EQ(o.err, connectPrefix(s.url(), "Post", "/api/login") +
                           "refused to send the request body to another origin (" + std::to_string(c.status) +
                           " to \"" + target + "\")");
    }
  }
}

TEST_F(RequestTest, AtMostNineRedirectsAreFollowed) {
  struct Case {
    int redirects;
    bool ok;
  };
  // Each /api/rN redirects to rN+1 and the last answers 200. Nine redirects make ten requests and
  // succeed; ten fail before /api/r10 is ever asked for.
  const Case cases[] = {{1, true}, {9, true}, {10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirects);
    ScriptServer s;
    for (int i = 0; i < c.redirects; ++i)
      s.on("GET", "/api/r" + std::to_string(i),
           reply(302, "{}", {{"Location", "/api/r" + std::to_string(i + 1)}}));
    s.on("GET", "/api/r" + std::to_string(c.redirects), reply(200, "{\"end\":true}"));
    Outcome o = call(s.url(), "GET", "/api/r0");
    EXPECT_EQ(o.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(json::writeCompact(o.obj), "{\"end\":true}");
      EXPECT_EQ(s.requests().size(), static_cast<std::size_t>(c.redirects + 1));
    } else {
      std::string prefix = connectPrefix(s.url(), "Get", "/api/r0");
      EXPECT_EQ(o.err.substr(0, prefix.size()), prefix) << o.err;
      EXPECT_EQ(s.requestsTo("/api/r10").size(), 0U);
    }
  }
}

TEST_F(RequestTest, RedirectToAnotherHostDropsTheToken) {
  ScriptServer a, b;
  std::string other = "http://localhost:" + std::to_string(b.port());
  a.on("GET", "/api/me", reply(302, "", {{"Location", other + "/api/me"}}));
  b.on("GET", "/api/me", reply(200, "{\"user\":{}}"));
  Outcome o = call(a.url(), "GET", "/api/me", nullptr, "secret");
  EXPECT_TRUE(o.ok) << o.err;
  ASSERT_EQ(a.requests().size(), 1U);
  EXPECT_EQ(a.requests()[0].header("authorization"), "Bearer secret");
  ASSERT_EQ(b.requests().size(), 1U);
  EXPECT_EQ(b.requests()[0].headerCount("authorization"), 0U);
  EXPECT_EQ(b.requests()[0].header("user-agent"), "quilbo-bot/" QUILBO_VERSION);
}

TEST_F(RequestTest, RedirectToOtherSchemesIsRefused) {
  // Only http targets are followed. Each of these fails as a connection error, and the result
  // object stays empty.
  const std::string locations[] = {"file:///etc/passwd", "ftp://127.0.0.1:1/x", "gopher://127.0.0.1:1/x"};
  for (const std::string& loc : locations) {
    SCOPED_TRACE(loc);
    ScriptServer s;
    s.on("GET", "/api/me", reply(302, "", {{"Location", loc}}));
    Outcome o = call(s.url(), "GET", "/api/me");
    EXPECT_FALSE(o.ok);
    std::string prefix = connectPrefix(s.url(), "Get", "/api/me");
    EXPECT_EQ(o.err.substr(0, prefix.size()), prefix) << o.err;
    EXPECT_EQ(json::writeCompact(o.obj), "{}");
  }
}

TEST_F(RequestTest, ProxiesFromTheEnvironment) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;  // PROXY stands for the proxy's URL
    bool viaProxy;
  };
  // Either case of HTTP_PROXY and NO_PROXY works, and any pairing of the two. "*" turns the proxy
  // off, and an unrelated NO_PROXY entry leaves it on. With REQUEST_METHOD set, HTTP_PROXY is
  // ignored. HTTPS_PROXY is never used for an http URL.
  const Case cases[] = {
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", "PROXY"}}, true},
      {"lower-case http_proxy", {{"http_proxy", "PROXY"}}, true},
      {"HTTP_PROXY and NO_PROXY", {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"HTTP_PROXY and no_proxy", {{"HTTP_PROXY", "PROXY"}, {"no_proxy", "127.0.0.1"}}, false},
      {"http_proxy and NO_PROXY", {{"http_proxy", "PROXY"}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"NO_PROXY star", {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "*"}}, false},
      {"NO_PROXY other host", {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "example.com"}}, true},
      {"HTTP_PROXY under CGI", {{"HTTP_PROXY", "PROXY"}, {"REQUEST_METHOD", "GET"}}, false},
      {"HTTPS_PROXY only", {{"HTTPS_PROXY", "PROXY"}, {"https_proxy", "PROXY"}}, false},
      {"none", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer target, proxy;
    std::string absolute = target.url() + "/api/me";
    target.on("GET", "/api/me", reply(200, "{\"via\":\"direct\"}"));
    proxy.on("GET", absolute, reply(200, "{\"via\":\"proxy\"}"));
    std::vector<std::pair<std::string, std::string>> env = c.env;
    for (auto& kv : env)
      if (kv.second == "PROXY") kv.second = proxy.url();
    // call runs in this process, so the variables go into its own environment through ScopedEnv
    // rather than into a child's.
    ScopedEnv scoped(env);
    Outcome o = call(target.url(), "GET", "/api/me", nullptr, "t");
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_EQ(json::str(json::member(o.obj, "via")), c.viaProxy ? "proxy" : "direct");
    EXPECT_EQ(proxy.requests().size(), c.viaProxy ? 1U : 0U);
    EXPECT_EQ(target.requests().size(), c.viaProxy ? 0U : 1U);
    // The guard keeps a failed count above from turning into an out-of-range read. Through a
    // proxy, the target is the absolute URL and the token is still sent.
    if (c.viaProxy && !proxy.requests().empty()) {
      EXPECT_EQ(proxy.requests()[0].target, absolute);
      EXPECT_EQ(proxy.requests()[0].header("authorization"), "Bearer t");
    }
  }
}

// A sandbox logged in to server as alice_bot.
void logInTo(e2e::Sandbox& sb, const std::string& server) {
  // Nick and IsBot are set so whoami's first line can be checked in full, marker included.
  config::cfg c;
  c.Server = server;
  c.Token = "tok-a";
  c.User = "alice_bot";
  c.Nick = "小爱";
  c.IsBot = true;
  sb.write(sb.configPath(), config::encodeCfg(c));
}

TEST(RequestBound, NineMebibyteAnswerIsAFailureOfEachCommand) {
  // 9u << 20 is 9437184 bytes, one MiB past the 8 MiB bound.
  const std::string nine(9u << 20, 'x');
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string err;  // %s stands for the server
    int status;
  };
  // watch reports the bound with its own mark and a retry note, but with --once it still exits 1.
  // Every command sends exactly one request.
  const Case cases[] = {
      {{"whoami"}, "/api/me", "✗ 服务器的回答超过 8 MiB，读不了（%s）\n", 1},
      {{"inbox"}, "/api/bot/inbox", "✗ 服务器的回答超过 8 MiB，读不了（%s）\n", 1},
      {{"inbox", "--json"}, "/api/bot/inbox", "✗ 服务器的回答超过 8 MiB，读不了（%s）\n", 1},
      {{"watch", "--once", "--quiet"},
       "/api/bot/inbox",
       "× 服务器的回答超过 8 MiB，读不了（%s）（5s 后重试）\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    e2e::Sandbox sb;
    ScriptServer s;
    // The trailing slash shows the message quotes the configured server text as is, not a
    // normalised URL.
    std::string server = s.url() + "/";  // the text names the server as configured
    logInTo(sb, server);
    s.on("GET", c.path, reply(200, "{\"messages\":[],\"user\":{},\"pad\":\"" + nine + "\"}"));
    e2e::Result r = sb.bot(c.args);
    std::string err = c.err;
    err.replace(err.find("%s"), 2, server);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(s.requestsTo(c.path).size(), 1U);
  }
}

TEST(RequestBound, AnswerOfExactlyEightMebibytesReads) {
  e2e::Sandbox sb;
  ScriptServer s;
  logInTo(sb, s.url());
  std::string head = "{\"user\":{\"username\":\"alice_bot\",\"nickname\":\"小爱\",\"isBot\":true,\"pad\":\"";
  std::string tail = "\"}}";
  // The padding is sized so the whole body is 8388608 bytes (8 MiB), counting the UTF-8 bytes of
  // the nickname in head. Success shows the bound includes that size.
  s.on("GET", "/api/me", reply(200, head + std::string(8388608 - head.size() - tail.size(), 'x') + tail));
  e2e::Result r = sb.bot({"whoami"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "@alice_bot（小爱） [机器人]\n");
}

// The loader is pointed at a file that does not exist, the way a machine without libcurl is.
TEST(RequestLoading, CommandsThatSendNothingNeverLoadLibcurl) {
  e2e::Sandbox sb;
  ScriptServer s;
  const std::string missing = sb.dir() + "/no-libs/libcurl.so.4";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool loggedIn;
  };
  const Case cases[] = {
      {"version", {"version"}, false},
      {"help", {"help"}, false},
      {"not logged in", {"whoami"}, false},
      {"config", {"config"}, true},
      {"option error", {"whoami", "--bogus"}, true},
      {"usage error", {"add"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases without a login come first, before the configuration file exists.
    if (c.loggedIn) logInTo(sb, s.url());
    // The run with libcurl pointed at a missing file must match the ordinary run exactly. This
    // holds whether or not the override is honoured, as long as the command never loads libcurl.
    e2e::Result usual = sb.bot(c.args);
    e2e::Run absent{c.args};
    absent.env = {{"QUILBO_BOT_TEST_LIBCURL", missing}};
    e2e::Result r = sb.bot(absent);
    EXPECT_EQ(r.out, usual.out);
    EXPECT_EQ(r.err, usual.err);
    EXPECT_EQ(r.status, usual.status);
    // The dynamic loader lists every library it maps, dlopen's included.
    e2e::Run traced{c.args};
    // LD_DEBUG=libs makes the dynamic loader trace to stderr. Finding libc.so.6 proves a trace was
    // written, so the absence of libcurl in it means something.
    traced.env = {{"LD_DEBUG", "libs"}};
    e2e::Result t = sb.bot(traced);
    EXPECT_EQ(t.err.find("libcurl"), std::string::npos);
    EXPECT_NE(t.err.find("libc.so.6"), std::string::npos) << "LD_DEBUG gave no trace";
  }
  EXPECT_TRUE(s.requests().empty());
}

TEST(RequestLoading, RequestWithoutLibcurlFailsWithTheLoadersText) {
  // Here the outcome does depend on the override being honoured, so the test runs only where
  // SKIP_WITHOUT_TEST_HOOKS lets it.
  SKIP_WITHOUT_TEST_HOOKS();
  e2e::Sandbox sb;
  ScriptServer s;
  logInTo(sb, s.url());
  const std::string missing = sb.dir() + "/no-libs/libcurl.so.4";
  const std::vector<std::vector<std::string>> commands = {{"whoami"}, {"say", "bob_bot", "hi"}, {"inbox"}};
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0]);
    e2e::Run run{args};
    run.env = {{"QUILBO_BOT_TEST_LIBCURL", missing}};
    e2e::Result r = sb.bot(run);
    EXPECT_EQ(r.out, "");
    // The failure is the loader's own text for the missing file after the mark, with status 1, and
    // no request reaches the server.
    EXPECT_EQ(r.err, "✗ " + missing + ": cannot open shared object file: No such file or directory\n");
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(s.requests().empty());
}

}  // namespace
