// The proxy rule through the built binary: no_proxy as CIDR ranges and lists, and the one line for
// a proxy libcurl cannot use. A second scripted server stands in for the proxy.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/cfg.h"
#include "e2e/harness.h"

namespace {

using e2e::Reply;
using e2e::ScriptServer;

Reply answerAs(const std::string& user) {
  return Reply{.body = "{\"username\":\"" + user + "\",\"nickname\":\"N\",\"isBot\":true}"};
}

// A sandbox logged in to server.
void logInTo(e2e::Sandbox& sb, const std::string& server) {
  config::cfg c;
  c.Server = server;
  c.Token = "tok";
  c.User = "before";
  sb.write(sb.configPath(), config::encodeCfg(c));
}

TEST(ProxyRoute, WhoamiGoesWhereTheRuleSays) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;  // PROXY stands for the proxy's URL
    bool viaProxy;
  };
  const Case cases[] = {
      {"no_proxy as a CIDR range", {{"http_proxy", "PROXY"}, {"no_proxy", "127.0.0.0/8"}}, false},
      {"NO_PROXY as a CIDR range",
       {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "10.0.0.0/8, 127.0.0.0/16"}},
       false},
      {"a CIDR range the host is not in", {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "10.0.0.0/8"}}, true},
      {"an IPv6 range does not name an IPv4 host", {{"HTTP_PROXY", "PROXY"}, {"no_proxy", "::/0"}}, true},
      // libcurl's own reading takes "*" only as the whole list.
      {"a star among other entries", {{"http_proxy", "PROXY"}, {"no_proxy", "example.com,*"}}, false},
      {"ALL_PROXY", {{"ALL_PROXY", "PROXY"}}, true},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", "PROXY"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    ScriptServer target, proxy;
    logInTo(sb, target.url());
    target.on("GET", "/api/me", answerAs("direct"));
    proxy.on("GET", target.url() + "/api/me", answerAs("proxied"));
    for (auto [k, v] : c.env) sb.env()[k] = v == "PROXY" ? proxy.url() : v;
    e2e::Result r = sb.bot({"whoami"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::string who = c.viaProxy ? "@proxied（N）" : "@direct（N）";
    EXPECT_EQ(r.out.substr(0, who.size()), who);
    EXPECT_EQ(proxy.requests().size(), c.viaProxy ? 1U : 0U);
    EXPECT_EQ(target.requests().size(), c.viaProxy ? 0U : 1U);
  }
}

TEST(ProxyRoute, AProxySchemeLibcurlCannotUseIsOneLine) {
  e2e::Sandbox sb;
  ScriptServer target;
  logInTo(sb, target.url());
  sb.env()["HTTP_PROXY"] = "ftp://127.0.0.1:1";
  e2e::Result r = sb.bot({"whoami"});
  EXPECT_EQ(r.err,
            "✗ 连不上服务器（" + target.url() + "）：Get \"" + target.url() +
                "/api/me\": unsupported proxy scheme \"ftp\" in HTTP_PROXY (this client takes http, https, "
                "socks4, socks4a, socks5, socks5h)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(target.requests().empty());
}

}  // namespace
