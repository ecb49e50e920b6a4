#include "client/proxy.h"

#include <gtest/gtest.h>

#include <string>

#include "support/env.h"

namespace {

TEST(Proxy, EachSchemeTakesItsVariables) {
  struct Case {
    const char* name;
    client::ProxyEnv env;
    const char* scheme;
    const char* want;
  };
  const Case cases[] = {
      // http, https, all, noProxy, cgi, HTTP_PROXY
      {"http_proxy for http", {"http://p:1", "", "", "", false, ""}, "http", "http://p:1"},
      {"HTTP_PROXY outside CGI", {"", "", "", "", false, "http://u:2"}, "http", "http://u:2"},
      {"HTTP_PROXY ignored in CGI", {"", "", "", "", true, "http://u:2"}, "http", ""},
      {"the lower case first", {"http://p:1", "", "", "", false, "http://u:2"}, "http", "http://p:1"},
      {"https for https", {"http://p:1", "http://s:3", "", "", false, ""}, "https", "http://s:3"},
      {"no https proxy: direct", {"http://p:1", "", "", "", false, ""}, "https", ""},
      {"all_proxy for the rest", {"", "", "http://a:4", "", false, ""}, "https", "http://a:4"},
      {"no_proxy names the host", {"http://p:1", "", "", "example.com", false, ""}, "http", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client::proxyFor(c.env, c.scheme, "api.example.com"), c.want);
  }
}

TEST(Proxy, NoProxyListsNamesDomainsAndStar) {
  struct Case {
    const char* list;
    const char* host;
    bool bypass;
  };
  const Case cases[] = {
      {"*", "anything", true},
      {"example.com", "example.com", true},
      {"example.com", "API.Example.COM", true},
      {".example.com", "api.example.com", true},
      {"example.com", "badexample.com", false},
      {"a.test, b.test", "b.test", true},
      {"a.test b.test", "b.test", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"[::1]", "[::1]", true},
      {"", "example.com", false},
      {"other.test", "example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(client::bypassesProxy(c.list, c.host), c.bypass);
  }
}

TEST(Proxy, ProxyUrlsComeApartForANamedProxy) {
  struct Case {
    const char* url;
    bool ok;
    const char* hostPort;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"http://proxy.test:3128", true, "proxy.test:3128", "", ""},
      {"proxy.test:3128", true, "proxy.test:3128", "", ""},
      {"http://proxy.test", true, "proxy.test:1080", "", ""},
      {"http://u%40x:p%3Aw@proxy.test:8080/", true, "proxy.test:8080", "u@x", "p:w"},
      {"http://[::1]:3128", true, "[::1]:3128", "", ""},
      {"socks5://proxy.test:1080", false, "", "", ""},
      {"http://", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    client::ProxyServer p;
    std::string err;
    ASSERT_EQ(client::parseProxy(c.url, &p, &err), c.ok) << err;
    if (!c.ok) {
      EXPECT_FALSE(err.empty());
      continue;
    }
    EXPECT_EQ(p.hostPort, c.hostPort);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.password, c.password);
  }
}

TEST(Proxy, TheEnvironmentIsReadInBothCases) {
  // Lower case first: on Windows both spellings are one variable.
  support::ScopedEnv env;
  env.set("https_proxy", std::nullopt);
  env.set("no_proxy", std::nullopt);
  env.set("HTTPS_PROXY", "http://s:1");
  env.set("NO_PROXY", "x.test");
  env.set("REQUEST_METHOD", "GET");
  client::ProxyEnv e = client::proxyEnvironment();
  EXPECT_EQ(e.https, "http://s:1");
  EXPECT_EQ(e.noProxy, "x.test");
  EXPECT_TRUE(e.cgi);
}

}  // namespace
