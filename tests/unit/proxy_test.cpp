#include "client/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/env.h"

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// The variables of vars as readProxyEnv sees them, names exactly as written.
client::ProxyEnv envOf(const Vars& vars, bool namesIgnoreCase = false) {
  std::map<std::string, std::string> m(vars.begin(), vars.end());
  return client::readProxyEnv(
      [&](const char* name) {
        auto found = m.find(name);
        return found != m.end() ? std::optional<std::string>(found->second) : std::nullopt;
      },
      namesIgnoreCase);
}

TEST(Proxy, OneRuleDecidesEachRequest) {
  using client::ProxyRoute;
  const auto Direct = ProxyRoute::Direct, Named = ProxyRoute::Named, System = ProxyRoute::System;
  struct Case {
    const char* name;
    Vars vars;
    const char* scheme;
    const char* host;
    ProxyRoute route;
    const char* url;  // Named: the proxy taken
  };
  const Case cases[] = {
      {"no variable: the system's setting", {}, "http", "api.test", System, ""},
      {"only no_proxy: the system's setting", {{"no_proxy", "other.test"}}, "https", "api.test", System, ""},
      {"only no_proxy, naming the host", {{"no_proxy", "api.test"}}, "https", "api.test", Direct, ""},
      {"http_proxy for http", {{"http_proxy", "http://p:1"}}, "http", "api.test", Named, "http://p:1"},
      {"HTTP_PROXY outside CGI", {{"HTTP_PROXY", "http://u:2"}}, "http", "api.test", Named, "http://u:2"},
      {"HTTP_PROXY under CGI: as if unset",
       {{"HTTP_PROXY", "http://u:2"}, {"REQUEST_METHOD", "GET"}},
       "http",
       "api.test",
       System,
       ""},
      {"http_proxy still counts under CGI",
       {{"http_proxy", "http://p:1"}, {"HTTP_PROXY", "http://u:2"}, {"REQUEST_METHOD", "GET"}},
       "http",
       "api.test",
       Named,
       "http://p:1"},
      {"the lower case first",
       {{"http_proxy", "http://p:1"}, {"HTTP_PROXY", "http://u:2"}},
       "http",
       "a.test",
       Named,
       "http://p:1"},
      {"an empty lower case is unset",
       {{"http_proxy", ""}, {"HTTP_PROXY", "http://u:2"}},
       "http",
       "a.test",
       Named,
       "http://u:2"},
      {"https_proxy for https",
       {{"http_proxy", "http://p:1"}, {"https_proxy", "http://s:3"}},
       "https",
       "a.test",
       Named,
       "http://s:3"},
      {"HTTPS_PROXY after https_proxy",
       {{"https_proxy", "http://s:3"}, {"HTTPS_PROXY", "http://S:4"}},
       "https",
       "a.test",
       Named,
       "http://s:3"},
      {"HTTPS_PROXY alone", {{"HTTPS_PROXY", "http://S:4"}}, "https", "a.test", Named, "http://S:4"},
      {"an https proxy is not for http", {{"HTTPS_PROXY", "http://S:4"}}, "http", "a.test", Direct, ""},
      {"no https proxy: direct", {{"http_proxy", "http://p:1"}}, "https", "a.test", Direct, ""},
      {"all_proxy for the rest", {{"all_proxy", "http://a:5"}}, "https", "a.test", Named, "http://a:5"},
      {"ALL_PROXY for the rest", {{"ALL_PROXY", "http://A:6"}}, "http", "a.test", Named, "http://A:6"},
      {"the scheme's own before all_proxy",
       {{"all_proxy", "http://a:5"}, {"https_proxy", "http://s:3"}},
       "https",
       "a.test",
       Named,
       "http://s:3"},
      {"no_proxy names the host",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "a.test"}},
       "http",
       "a.test",
       Direct,
       ""},
      {"NO_PROXY names the host",
       {{"http_proxy", "http://p:1"}, {"NO_PROXY", "a.test"}},
       "http",
       "a.test",
       Direct,
       ""},
      {"no_proxy before NO_PROXY",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "x.test"}, {"NO_PROXY", "a.test"}},
       "http",
       "a.test",
       Named,
       "http://p:1"},
      {"no_proxy as a CIDR range",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "127.0.0.0/8"}},
       "http",
       "127.0.0.1",
       Direct,
       ""},
      {"no_proxy as an IPv6 range",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "fd00::/8"}},
       "https",
       "[fd12::1]",
       Direct,
       ""},
      {"a range the host is not in",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}},
       "http",
       "127.0.0.1",
       Named,
       "http://p:1"},
      {"a proxy without a scheme is http", {{"http_proxy", "p:1"}}, "http", "a.test", Named, "p:1"},
      {"a socks proxy where it is usable",
       {{"all_proxy", "SOCKS5h://p:1"}},
       "http",
       "a.test",
       Named,
       "SOCKS5h://p:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client::ProxyChoice choice;
    std::string err;
    ASSERT_TRUE(client::chooseProxy(envOf(c.vars), c.scheme, c.host, client::CurlProxySchemes, &choice, &err))
        << err;
    EXPECT_EQ(choice.route, c.route);
    EXPECT_EQ(choice.url, c.url);
  }
}

TEST(Proxy, EachBackEndRefusesASchemeItCannotUse) {
  struct Case {
    const char* value;
    bool curl, winhttp;
    const char* err;  // the line when WinHTTP refuses it
  };
  const Case cases[] = {
      {"http://p:1", true, true, ""},
      {"p:1", true, true, ""},
      {"HTTP://p:1", true, true, ""},
      {"https://p:1", true, false,
       "unsupported proxy scheme \"https\" in HTTPS_PROXY (this client takes http)"},
      {"socks5://p:1", true, false,
       "unsupported proxy scheme \"socks5\" in HTTPS_PROXY (this client takes http)"},
      {"socks4a://p:1", true, false,
       "unsupported proxy scheme \"socks4a\" in HTTPS_PROXY (this client takes http)"},
      {"ftp://p:1", false, false, "unsupported proxy scheme \"ftp\" in HTTPS_PROXY (this client takes http)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    client::ProxyEnv env = envOf({{"HTTPS_PROXY", c.value}});
    client::ProxyChoice choice;
    std::string err;
    EXPECT_EQ(client::chooseProxy(env, "https", "a.test", client::CurlProxySchemes, &choice, &err), c.curl)
        << err;
    err.clear();
    EXPECT_EQ(client::chooseProxy(env, "https", "a.test", client::WinHttpProxySchemes, &choice, &err),
              c.winhttp);
    EXPECT_EQ(err, c.err);
  }
}

TEST(Proxy, NoProxyListsNamesAddressesRangesAndStar) {
  struct Case {
    const char* list;
    const char* host;
    bool bypass;
  };
  const Case cases[] = {
      {"*", "anything", true},
      {"a.test, *", "anything", true},
      {"example.com", "example.com", true},
      {"example.com", "API.Example.COM", true},
      {"example.com", "api.example.com.", true},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"a.test, b.test", "b.test", true},
      {"a.test b.test", "b.test", true},
      {"a.test\tb.test", "b.test", true},
      {"", "example.com", false},
      {"other.test", "example.com", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/8", "127.0.0.1", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"10.1.0.0/16", "10.1.255.7", true},
      {"10.1.0.0/16", "10.2.0.1", false},
      {"0.0.0.0/0", "192.0.2.1", true},
      {"192.0.2.7/32", "192.0.2.7", true},
      {"192.0.2.0/33", "192.0.2.7", false},
      {"192.0.2.0/x", "192.0.2.7", false},
      {"0.0.1", "127.0.0.1", false},  // not a name: no suffix match for an address
      {"127.0.0.1", "localhost", false},
      {"127.0.0.0/8", "localhost", false},
      {"[::1]", "[::1]", true},
      {"::1", "[::1]", true},
      {"::1", "::1", true},
      {"::1", "[::2]", false},
      {"::/0", "[2001:db8::1]", true},
      {"2001:db8::/32", "[2001:DB8:0:0:1::1]", true},
      {"2001:db8::/32", "[2001:db9::1]", false},
      {"[2001:db8::]/32", "[2001:db8::5]", true},
      {"fe80::/10", "[fe80::1%25eth0]", true},
      {"fe80::/10", "fe80::1%eth0", true},
      {"::ffff:127.0.0.1", "[::ffff:7f00:1]", true},
      {"127.0.0.0/8", "[::ffff:127.0.0.1]", false},  // one family does not name the other
      {"::1", "127.0.0.1", false},
      {"1:2:3:4:5:6:7:8", "[1:2:3:4:5:6:7:8]", true},
      {"1:2:3:4:5:6:7:8:9", "[1:2:3:4:5:6:7:8]", false},
      {"1::2::3", "[1::2]", false},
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

TEST(Proxy, UnderCgiWhereNamesIgnoreCaseNeitherSpellingCounts) {
  // On Windows http_proxy and HTTP_PROXY are one variable, which a CGI request can set.
  client::ProxyEnv e = envOf({{"http_proxy", "http://p:1"}, {"REQUEST_METHOD", "GET"}}, true);
  EXPECT_EQ(e.http.value, "");
  EXPECT_EQ(e.upperHttp.value, "");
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
  EXPECT_EQ(e.https.value, "http://s:1");
  EXPECT_EQ(e.noProxy.value, "x.test");
}

}  // namespace
