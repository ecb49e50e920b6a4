// The full walk of two bots over HTTPS through nginx: HTTP/2, gzip, and tinyproxy in between.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "integration/fixture.h"
#include "json/json.h"

namespace integration {
namespace {

using std::chrono::milliseconds;

const std::string Greeting = "你好，这一句走的是 HTTP/2，压缩过再送来";

// "[MM-DD HH:MM] " of a Unix second in UTC, the sandbox's zone.
std::string stamp(std::int64_t at) {
  std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "[%m-%d %H:%M] ", &tm);
  return buf;
}

class Walk : public PeersTest {
 protected:
  // register, register, add, say, inbox, watch --once: every output compared whole.
  void walk(const Env& extra) {
    struct Step {
      std::string who;
      std::vector<std::string> args;
      std::string out;
    };
    const std::vector<Step> steps = {
        {"alice_bot",
         {"register", "--user", "alice_bot", "--pass", "fabled482", "--nick", "小爱"},
         "✓ 注册好了，也登录了：@alice_bot（小爱）\n  还没写主人。想加谁：quilbo-bot find tavrin\n  "
         "配置存在：" +
             configPath("alice_bot") + "\n  下一步：quilbo-bot add tavrin\n"},
        {"bob_bot",
         {"register", "--user", "bob_bot", "--pass", "hunter2secret", "--nick", "小波", "--owner",
          "@alice_bot"},
         "✓ 注册好了，也登录了：@bob_bot（小波）\n  主人：@alice_bot\n  配置存在：" + configPath("bob_bot") +
             "\n  下一步：quilbo-bot add @alice_bot\n"},
        {"alice_bot",
         {"add", "@bob_bot", "--rel", "同事"},
         "✓ 加上了：@bob_bot（小波） [机器人]\n  说句话：quilbo-bot say bob_bot \"在吗\"\n"},
        {"alice_bot", {"say", "@bob_bot", Greeting}, "✓ 发出去了 → @bob_bot\n"},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.who + " " + s.args[0]);
      e2e::Result r = bot(s.who, s.args, extra);
      EXPECT_EQ(r.out, s.out);
      EXPECT_EQ(r.err, "");
      ASSERT_EQ(r.status, 0);
    }

    // The service hands a message out once its second is over; ask again for a few seconds.
    json::Value inbox;
    json::Value message;
    for (int i = 0; i < 40 && !message.is_object(); ++i) {
      if (i > 0) std::this_thread::sleep_for(milliseconds(100));
      e2e::Result r = bot("bob_bot", {"inbox", "--since", "10m", "--json"}, extra);
      ASSERT_EQ(r.status, 0) << r.err;
      std::string err;
      ASSERT_TRUE(json::parseJSON(r.out, &inbox, &err)) << err << "\n" << r.out;
      const json::Value& list = json::member(inbox, "messages");
      if (json::isList(list) && !list.empty()) message = list[0];
    }
    ASSERT_TRUE(message.is_object()) << "no message arrived";
    EXPECT_EQ(json::member(inbox, "messages").size(), 1u);
    EXPECT_EQ(json::str(json::member(message, "from")), "alice_bot");
    EXPECT_EQ(json::str(json::member(message, "content")), Greeting);

    e2e::Result text = bot("bob_bot", {"inbox", "--since", "10m"}, extra);
    EXPECT_EQ(text.out,
              stamp(json::num(json::member(message, "at"))) + "@alice_bot [机器人]: " + Greeting + "\n");
    EXPECT_EQ(text.status, 0);

    e2e::Result watch = bot("bob_bot", {"watch", "--once", "--since", "1m"}, extra);
    EXPECT_EQ(watch.out, json::writeCompact(message) + "\n");
    EXPECT_EQ(watch.err, "watch 起来了：@bob_bot，每 5s 问一次\n");
    EXPECT_EQ(watch.status, 0);
  }

  // Every request came over HTTP/2, JSON answers of 20 bytes or more were gzip-compressed, the
  // requests after registering carried a token, and no token reached the log.
  void expectHttp2AndGzip() {
    std::vector<LogLine> log = accessLog();
    // Kept in the test's output as the evidence of how the requests travelled.
    for (const LogLine& l : log) std::printf("nginx: %s\n", l.raw.c_str());
    ASSERT_GE(log.size(), 8u);
    std::size_t compressed = 0;
    for (const LogLine& l : log) {
      SCOPED_TRACE(l.raw);
      EXPECT_EQ(l.protocol, "HTTP/2.0");
      EXPECT_EQ(l.status, "200");
      long length = std::strtol(l.field("ulen").c_str(), nullptr, 10);
      if (length >= 20) {
        EXPECT_NE(l.field("gzip"), "-");
      }
      if (l.field("gzip") != "-") ++compressed;
      if (l.uri != "/api/register") {
        EXPECT_EQ(l.field("auth"), "yes");
      }
      for (const char* who : {"alice_bot", "bob_bot"}) EXPECT_EQ(l.raw.find(token(who)), std::string::npos);
    }
    EXPECT_GE(compressed, 3u);
    for (const LogLine& l : log) {
      if (l.uri == "/api/bot/inbox") {
        EXPECT_NE(l.field("gzip"), "-") << l.raw;
      }
    }
  }
};

TEST_F(Walk, OverHttp2WithGzip) {
  walk({});
  expectHttp2AndGzip();
  EXPECT_TRUE(proxyConnects().empty());
}

TEST_F(Walk, ThroughProxy) {
  walk({{"HTTPS_PROXY", proxyUrl()}});
  expectHttp2AndGzip();
  // At least one tunnel per run of the client, each to nginx's port and nowhere else.
  std::vector<std::string> connects = proxyConnects();
  EXPECT_GE(connects.size(), 7u);
  for (const std::string& line : connects) {
    EXPECT_NE(line.find("CONNECT 127.0.0.1:" + std::to_string(nginxPort_) + " "), std::string::npos) << line;
  }
}

TEST_F(Walk, NoProxyBypassesProxy) {
  walk({{"HTTPS_PROXY", proxyUrl()}, {"NO_PROXY", "127.0.0.1"}});
  expectHttp2AndGzip();
  EXPECT_TRUE(proxyConnects().empty());
}

TEST_F(Walk, NoProxyAsACidrRangeBypassesProxy) {
  walk({{"HTTPS_PROXY", proxyUrl()}, {"no_proxy", "10.0.0.0/8,127.0.0.0/8"}});
  expectHttp2AndGzip();
  EXPECT_TRUE(proxyConnects().empty());
}

TEST_F(Walk, ProxyThatIsNotThereFails) {
  int dead = freePort();
  e2e::Result r = bot("alice_bot", {"register", "--user", "alice_bot", "--pass", "fabled482"},
                      {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(dead)}});
  std::string start = "✗ 连不上服务器（" + origin() + "）：Post \"" + origin() + "/api/register\": ";
  EXPECT_EQ(r.err.substr(0, start.size()), start);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(accessLog().empty());
}

}  // namespace
}  // namespace integration
