// What real peers can do to the client: an untrusted certificate, redirects (chains, other hosts,
// other schemes), large bodies, and answers cut off in the middle.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include "integration/fixture.h"

namespace integration {
namespace {

using std::chrono::milliseconds;

// The start of the line for an exchange that got no answer.
std::string unreachable(const std::string& server, const std::string& method, const std::string& path) {
  return "✗ 连不上服务器（" + server + "）：" + method + " \"" + server + path + "\": ";
}

std::string head(const std::string& s, std::size_t n) { return s.substr(0, n); }

// Log lines whose path is uri.
std::vector<LogLine> linesFor(const std::vector<LogLine>& log, const std::string& uri) {
  std::vector<LogLine> out;
  for (const LogLine& l : log) {
    if (l.uri == uri) out.push_back(l);
  }
  return out;
}

// nginx writes its logs after the client has gone: look again for a few seconds.
bool eventually(const std::function<bool()>& seen) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!seen()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

using Failures = PeersTest;

TEST_F(Failures, UntrustedCertificateIsRefusedBeforeAnythingIsSent) {
  e2e::Result r = bot("alice_bot", {"register", "--user", "alice_bot", "--pass", "fabled482"}, {}, false);
  std::string start = unreachable(origin(), "Post", "/api/register");
  EXPECT_EQ(head(r.err, start.size()), start);
  EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(sb_.exists(configPath("alice_bot")));
  // The client gave up in the handshake: no request reached nginx.
  EXPECT_TRUE(accessLog().empty());
  EXPECT_TRUE(eventually([&] {
    return sb_.read(sb_.dir() + "/nginx/error.log").find("alert unknown ca") != std::string::npos;
  }));
}

TEST_F(Failures, RedirectChainsAreFollowedUpToNineHops) {
  ASSERT_NO_FATAL_FAILURE(registerBot("alice_bot", "小爱"));
  struct Case {
    int hops;
    bool followed;
  };
  const Case cases[] = {{1, true}, {9, true}, {10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hops);
    std::string server = origin() + "/r" + std::to_string(c.hops);
    ASSERT_NO_FATAL_FAILURE(useServer("alice_bot", server));
    e2e::Result r = bot("alice_bot", {"whoami"});
    if (c.followed) {
      EXPECT_EQ(r.out, "@alice_bot（小爱） [机器人]\n  一个自动运行的 AI 机器人\n  好友 0 个 · 服务器 " +
                           server + "\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    } else {
      std::string start = unreachable(server, "Get", "/api/me");
      EXPECT_EQ(head(r.err, start.size()), start);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 1);
    }
  }
  // Every hop stayed on 127.0.0.1 and kept the token; the ten-hop chain never reached /api/me.
  std::vector<LogLine> log = accessLog();
  for (const LogLine& l : log) {
    if (l.uri != "/api/register") {
      EXPECT_EQ(l.field("auth"), "yes") << l.raw;
    }
  }
  EXPECT_EQ(linesFor(log, "/api/me").size(), 2u);
  EXPECT_EQ(linesFor(log, "/r1/api/me").size(), 3u);
  EXPECT_EQ(linesFor(log, "/r10/api/me").size(), 1u);
}

TEST_F(Failures, RedirectToAnotherHostLeavesTheTokenBehind) {
  ASSERT_NO_FATAL_FAILURE(registerBot("alice_bot", "小爱"));
  std::string server = origin() + "/tolocalhost";
  ASSERT_NO_FATAL_FAILURE(useServer("alice_bot", server));
  e2e::Result r = bot("alice_bot", {"whoami"});
  // localhost is followed, but without the Authorization header the service refuses.
  EXPECT_EQ(head(r.err, 4), "✗ ");
  EXPECT_EQ(r.err.find("连不上服务器"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  std::vector<LogLine> log = accessLog();
  std::vector<LogLine> hop = linesFor(log, "/tolocalhost/api/me");
  ASSERT_EQ(hop.size(), 1u);
  EXPECT_EQ(hop[0].field("auth"), "yes");
  std::vector<LogLine> me = linesFor(log, "/api/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].field("host"), "localhost");
  EXPECT_EQ(me[0].field("auth"), "no");
  EXPECT_EQ(me[0].status, "401");
}

TEST_F(Failures, RedirectToOtherSchemesIsRefused) {
  ASSERT_NO_FATAL_FAILURE(registerBot("alice_bot", "小爱"));
  // Were the file:// hop followed, whoami would show this account.
  addFile("leak/api/me", R"({"user":{"username":"leaked","nickname":"leaked","isBot":true}})");
  for (const char* base : {"/toftp", "/tofile"}) {
    SCOPED_TRACE(base);
    std::string server = origin() + base;
    ASSERT_NO_FATAL_FAILURE(useServer("alice_bot", server));
    e2e::Result r = bot("alice_bot", {"whoami"});
    std::string start = unreachable(server, "Get", "/api/me");
    EXPECT_EQ(head(r.err, start.size()), start);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_FALSE(ftp_.connected()) << "the client connected to the ftp:// target";
}

TEST_F(Failures, HttpsNeverBecomesHttp) {
  ASSERT_NO_FATAL_FAILURE(registerBot("alice_bot", "小爱"));
  std::string server = origin() + "/tohttp";
  ASSERT_NO_FATAL_FAILURE(useServer("alice_bot", server));
  e2e::Result r = bot("alice_bot", {"whoami"});
  std::string target = "http://127.0.0.1:" + std::to_string(server_->port()) + "/api/me";
  EXPECT_EQ(r.err, unreachable(server, "Get", "/api/me") +
                       "refused a redirect from https to http (302 to \"" + target + "\")\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

// A message list of about size bytes, and the lines inbox prints for it in UTC.
std::pair<std::string, std::string> messageList(std::size_t size) {
  std::string body = "{\"messages\":[";
  std::string lines;
  const std::string filler(400, 'x');
  for (int i = 0; body.size() < size; ++i) {
    std::int64_t at = 1764300000 + i * 61;
    bool isBot = i % 3 == 0;
    std::string content = "第 " + std::to_string(i) + " 条 " + filler;
    if (i > 0) body += ',';
    body += "{\"at\":" + std::to_string(at) + ",\"from\":\"peer" + std::to_string(i % 7) +
            "\",\"isBot\":" + (isBot ? "true" : "false") + ",\"content\":\"" + content + "\"}";
    std::time_t t = static_cast<std::time_t>(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%m-%d %H:%M]", &tm);
    lines += std::string(stamp) + " @peer" + std::to_string(i % 7) + (isBot ? " [机器人]" : "") + ": " +
             content + "\n";
  }
  body += "],\"now\":1764400000}";
  return {body, lines};
}

TEST_F(Failures, LargeBodiesAreReadUpToEightMebibytes) {
  ASSERT_NO_FATAL_FAILURE(registerBot("alice_bot", "小爱"));
  auto [big, bigLines] = messageList(1 << 20);
  auto [huge, hugeLines] = messageList(9 << 20);
  addFile("big/api/bot/inbox", big);
  addFile("huge/api/bot/inbox", huge);
  struct Case {
    std::string base;
    std::string out;
    bool overBound;
  };
  // Past 8 MiB the body is cut; the cut text is no JSON, so the answer cannot be read at all.
  const Case cases[] = {{"/files/big", bigLines, false}, {"/files/huge", "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    ASSERT_NO_FATAL_FAILURE(useServer("alice_bot", origin() + c.base));
    e2e::Result r = bot("alice_bot", {"inbox", "--since", "0", "--limit", "100000"});
    EXPECT_TRUE(r.out == c.out) << "got " << r.out.size() << " bytes, want " << c.out.size();
    EXPECT_EQ(r.err, c.overBound ? "✗ 服务器的回答超过 8 MiB，读不了（" + origin() + c.base + "）\n" : "");
    EXPECT_EQ(r.status, c.overBound ? 1 : 0);
    std::vector<LogLine> lines;
    EXPECT_TRUE(eventually([&] {
      lines = linesFor(accessLog(), c.base + "/api/bot/inbox");
      return !lines.empty();
    }));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().protocol, "HTTP/2.0");
    EXPECT_NE(lines.back().field("gzip"), "-");
  }
}

TEST_F(Failures, AnswersCutOffMidwayFail) {
  ASSERT_NO_FATAL_FAILURE(registerBot("alice_bot", "小爱"));
  auto [list, lines] = messageList(64 << 10);
  // quilbo-server's stand-in sends half the body, then drops the connection; nginx passes that on.
  e2e::Reply cut;
  cut.body = list;
  cut.closeMidBody = true;
  script_->on("GET", "/api/bot/inbox", cut);
  // A gzip stream that stops halfway, served as it is.
  addFile("trunc/api/bot/inbox", list);
  std::string err;
  ASSERT_TRUE(runTool({"gzip", "-k", "-n", "-f", sb_.dir() + "/nginx/www/trunc/api/bot/inbox"},
                      sb_.dir() + "/gzip.log", milliseconds(10000), &err))
      << err;
  std::string gz = sb_.dir() + "/nginx/www/trunc/api/bot/inbox.gz";
  std::error_code ec;
  std::filesystem::resize_file(gz, std::filesystem::file_size(gz, ec) / 2, ec);
  ASSERT_FALSE(ec) << ec.message();

  // A body that breaks off after the headers, or a gzip stream that stops halfway, is no answer:
  // the command fails with the connection text instead of showing an empty inbox.
  for (const char* base : {"/script", "/files/trunc"}) {
    SCOPED_TRACE(base);
    std::string server = origin() + base;
    ASSERT_NO_FATAL_FAILURE(useServer("alice_bot", server));
    e2e::Result r = bot("alice_bot", {"inbox", "--since", "0"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    std::string start = unreachable(server, "Get", "/api/bot/inbox?since=0");
    EXPECT_EQ(head(r.err, start.size()), start) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
  std::vector<LogLine> trunc;
  EXPECT_TRUE(eventually([&] {
    trunc = linesFor(accessLog(), "/files/trunc/api/bot/inbox");
    return !trunc.empty();
  }));
  ASSERT_EQ(trunc.size(), 1u);
  EXPECT_EQ(trunc[0].field("gzip"), "-");  // sent as stored, not compressed again
}

TEST_F(Failures, PeerThatHangsUpMidAnswer) {
  ASSERT_NO_FATAL_FAILURE(registerBot("alice_bot", "小爱"));
  struct Case {
    std::string name;
    std::string answer;  // what the peer sends before it closes
    bool failed;         // no complete answer arrived
  };
  const Case cases[] = {
      {"nothing", "", true},
      {"half a status line", "HTTP/1.1 20", true},
      {"half the headers", "HTTP/1.1 200 OK\r\nContent-Type: applic", true},
      {"half the body",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 90\r\n\r\n{\"messa", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CuttingPeer peer(c.answer);
    ASSERT_GT(peer.port(), 0);
    std::string server = "http://127.0.0.1:" + std::to_string(peer.port());
    ASSERT_NO_FATAL_FAILURE(useServer("alice_bot", server));
    e2e::Result r = bot("alice_bot", {"inbox", "--since", "0"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    if (c.failed) {
      std::string start = unreachable(server, "Get", "/api/bot/inbox?since=0");
      EXPECT_EQ(head(r.err, start.size()), start);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 1);
    } else {
      EXPECT_EQ(r.out, "（没有新消息）\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
    EXPECT_GE(peer.cuts(), 1);
  }
}

}  // namespace
}  // namespace integration
