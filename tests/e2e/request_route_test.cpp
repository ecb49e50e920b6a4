// One exchange with a scripted server, in process: redirects and proxies.
#include "e2e/request_support.h"

namespace {

using client::Value;
using e2e::Reply;
using e2e::ScriptServer;
using reqtest::call;
using reqtest::Outcome;
using reqtest::reply;
using reqtest::RequestTest;
using reqtest::ScopedEnv;

std::string connectPrefix(const std::string& server, const std::string& word, const std::string& path) {
  return "连不上服务器（" + server + "）：" + word + " \"" + server + path + "\": ";
}

TEST_F(RequestTest, RedirectOfAPostFollowsTheUsualRules) {
  struct Case {
    int status;
    std::string method;  // of the repeated request
    bool keepsBody;
  };
  const Case cases[] = {{301, "GET", false}, {302, "GET", false}, {303, "GET", false},
                        {307, "POST", true}, {308, "POST", true}};
  Value payload = {{"username", "u"}, {"password", "p"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptServer s;
    s.on("POST", "/api/login", reply(c.status, "", {{"Location", "/api/next?x=1"}}));
    s.on(c.method, "/api/next", reply(200, "{\"token\":\"t\"}"));
    Outcome o = call(s.url(), "POST", "/api/login", &payload, "old");
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_EQ(client::writeCompact(o.obj), "{\"token\":\"t\"}");
    std::vector<e2e::Received> next = s.requestsTo("/api/next");
    ASSERT_EQ(next.size(), 1U);
    EXPECT_EQ(next[0].method, c.method);
    EXPECT_EQ(next[0].target, "/api/next?x=1");
    EXPECT_EQ(next[0].body, c.keepsBody ? client::writeCompact(payload) : "");
    EXPECT_EQ(next[0].header("content-length"), c.keepsBody ? std::to_string(next[0].body.size()) : "");
    EXPECT_EQ(next[0].header("authorization"), "Bearer old");  // same host: the token goes along
    EXPECT_EQ(next[0].headerCount("content-type"), 1U);
  }
}

TEST_F(RequestTest, AtMostNineRedirectsAreFollowed) {
  struct Case {
    int redirects;
    bool ok;
  };
  const Case cases[] = {{1, true}, {9, true}, {10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirects);
    ScriptServer s;
    for (int i = 0; i < c.redirects; ++i)
      s.on("GET", "/api/r" + std::to_string(i), reply(302, "{}", {{"Location", "/api/r" + std::to_string(i + 1)}}));
    s.on("GET", "/api/r" + std::to_string(c.redirects), reply(200, "{\"end\":true}"));
    Outcome o = call(s.url(), "GET", "/api/r0");
    EXPECT_EQ(o.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(client::writeCompact(o.obj), "{\"end\":true}");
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
  EXPECT_EQ(b.requests()[0].header("user-agent"), "quilbo-bot/1.1.0");
}

TEST_F(RequestTest, RedirectToOtherSchemesIsRefused) {
  const std::string locations[] = {"file:///etc/passwd", "ftp://127.0.0.1:1/x", "gopher://127.0.0.1:1/x"};
  for (const std::string& loc : locations) {
    SCOPED_TRACE(loc);
    ScriptServer s;
    s.on("GET", "/api/me", reply(302, "", {{"Location", loc}}));
    Outcome o = call(s.url(), "GET", "/api/me");
    EXPECT_FALSE(o.ok);
    std::string prefix = connectPrefix(s.url(), "Get", "/api/me");
    EXPECT_EQ(o.err.substr(0, prefix.size()), prefix) << o.err;
    EXPECT_EQ(client::writeCompact(o.obj), "{}");
  }
}

TEST_F(RequestTest, ProxiesFromTheEnvironment) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;  // PROXY stands for the proxy's URL
    bool viaProxy;
  };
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
    ScopedEnv scoped(env);
    Outcome o = call(target.url(), "GET", "/api/me", nullptr, "t");
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_EQ(client::str(client::member(o.obj, "via")), c.viaProxy ? "proxy" : "direct");
    EXPECT_EQ(proxy.requests().size(), c.viaProxy ? 1U : 0U);
    EXPECT_EQ(target.requests().size(), c.viaProxy ? 0U : 1U);
    if (c.viaProxy && !proxy.requests().empty()) {
      EXPECT_EQ(proxy.requests()[0].target, absolute);
      EXPECT_EQ(proxy.requests()[0].header("authorization"), "Bearer t");
    }
  }
}

}  // namespace
