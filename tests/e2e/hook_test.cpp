// The hook of watch: its input, output, failures, and a walk with two bots against quilbo-server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/fixture.h"
#include "e2e/harness.h"
#include "e2e/server_api.h"
#include "json/json.h"

namespace {

using e2e::Reply;
using e2e::Result;

using e2e::logIn;

// Heartbeat lines, whose times vary, taken out.
std::string withoutHeartbeats(const std::string& err) {
  static const std::regex beat("· 还在等（[0-2][0-9]:[0-5][0-9]:[0-6][0-9]）\n");
  return std::regex_replace(err, beat, "");
}

// Two messages for the hook tests, and their lines without the newline.
const char* const TwoMessages =
    R"({"messages":[{"id":"m1","content":"tom & jerry <3"},"skip",{"id":"m2","content":"二"}]})";
const std::string Line1 = R"({"content":"tom \u0026 jerry \u003c3","id":"m1"})";
const std::string Line2 = R"({"content":"二","id":"m2"})";

TEST(Hook, FailuresAreReportedAndWatchingGoesOn) {
  struct Case {
    const char* hook;
    std::string perMessage;
  };
  const Case cases[] = {
      {"cat >/dev/null; exit 3", "× hook 执行失败：exit status 3\n"},
      {"exit 0", ""},
      {"kill -KILL $$", "× hook 执行失败：signal: killed\n"},
      {"kill -TERM $$", "× hook 执行失败：signal: terminated\n"},
  };
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  logIn(sb, srv.url());
  srv.on("GET", "/api/bot/inbox", Reply{200, TwoMessages});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    e2e::Run run{{"watch", "--once", "--quiet", "--since", "0", "--hook", c.hook}};
    Result r = sb.bot(run);
    EXPECT_EQ(r.out, Line1 + "\n" + Line2 + "\n");
    EXPECT_EQ(r.err, c.perMessage + c.perMessage);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Hook, GetsTheLineOnStdinWithTheEnvironmentAndFolder) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  logIn(sb, srv.url());
  srv.on("GET", "/api/bot/inbox", Reply{200, TwoMessages});
  e2e::Run run{{"watch", "--once", "--quiet", "--since", "0", "--hook",
                R"(cat >> "$REC"; printf '|' >> "$REC"; echo out; echo "err $MARK" >&2; pwd >&2)"}};
  run.env["REC"] = sb.dir() + "/rec";
  run.env["MARK"] = "印";
  Result r = sb.bot(run);
  EXPECT_EQ(sb.read("rec"), Line1 + "|" + Line2 + "|");  // each line without its newline
  EXPECT_EQ(r.out, Line1 + "\n" + Line2 + "\n");         // the hook's own output never lands here
  const std::string each = "out\nerr 印\n" + sb.dir() + "\n";
  EXPECT_EQ(r.err, each + each);
  EXPECT_EQ(r.status, 0);
}

TEST(Hook, ALineBeyondThePipeBufferNeverBlocksOrKillsWatch) {
  std::string big(1 << 20, 'x');
  json::Value ans = json::Value::object();
  ans["messages"] = json::Value::array({json::Value{{"content", big}}, json::Value{{"content", "small"}}});
  const std::string bigLine = "{\"content\":\"" + big + "\"}";
  const std::string smallLine = R"({"content":"small"})";
  struct Case {
    const char* hook;
    std::string err;
  };
  const Case cases[] = {
      {"exit 0", ""},
      {"sleep 0.2; echo ran >&2", "ran\nran\n"},  // alive for a while, never reads
      {"exec 0<&-; sleep 0.1; exit 4", "× hook 执行失败：exit status 4\n× hook 执行失败：exit status 4\n"},
      {"wc -c >&2", std::to_string(bigLine.size()) + "\n" + std::to_string(smallLine.size()) + "\n"},
  };
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  logIn(sb, srv.url());
  srv.on("GET", "/api/bot/inbox", Reply{200, json::writeCompact(ans)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    e2e::Run run{{"watch", "--once", "--quiet", "--since", "0", "--hook", c.hook}};
    run.timeout = std::chrono::milliseconds(15000);
    Result r = sb.bot(run);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_TRUE(r.out == bigLine + "\n" + smallLine + "\n") << "stdout of " << r.out.size() << " bytes";
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(WatchWalk, AnswersEachMessageOnceThroughTheHook) {
  e2e::Sandbox sb;
  e2e::QuilboServer qs(sb.dir());
  ASSERT_GT(qs.port(), 0);
  const std::string a = sb.dir() + "/a.json";
  const std::string b = sb.dir() + "/b.json";
  auto as = [&](const std::string& cfg, std::vector<std::string> args) {
    e2e::Run run{std::move(args)};
    run.env["QUILBO_BOT_CONFIG"] = cfg;
    return sb.bot(run);
  };
  Result ra = as(
      a, {"register", "--server", qs.url(), "--user", "watcher01", "--pass", "fabled482", "--nick", "看门"});
  ASSERT_EQ(ra.status, 0) << ra.err;
  Result rb = as(
      b, {"register", "--server", qs.url(), "--user", "sender01", "--pass", "fabled482", "--nick", "说话"});
  ASSERT_EQ(rb.status, 0) << rb.err;
  ASSERT_EQ(as(b, {"add", "watcher01"}).status, 0);
  ASSERT_EQ(as(a, {"add", "sender01"}).status, 0);

  // The hook answers through say, and ends watch when told to stop.
  const std::string hook =
      R"X(line=$(cat); from=$(printf '%s' "$line" | sed -n 's/.*"from":"\([^"]*\)".*/\1/p'); )X"
      R"X(content=$(printf '%s' "$line" | sed -n 's/.*"content":"\([^"]*\)".*/\1/p'); )X"
      R"X(if [ "$content" = stop ]; then kill -TERM $PPID; else "$QUILBO_BOT_BIN" say "$from" "收到：$content"; fi)X";
  Result watched;
  std::thread watcher([&] {
    e2e::Run run{{"watch", "--interval", "200ms", "--since", "0", "--hook", hook}};
    run.env["QUILBO_BOT_CONFIG"] = a;
    run.env["QUILBO_BOT_BIN"] = e2e::botBin();
    run.timeout = std::chrono::milliseconds(30000);
    watched = sb.bot(run);
  });
  // The messages come while watch polls, each once the hook has answered the one before (b's say
  // and the hook's are both logged), so that each is read in a poll of its own.
  using std::chrono::milliseconds;
  EXPECT_TRUE(qs.waitForAnswered("GET /api/bot/inbox", 1, milliseconds(10000))) << "watch never asked";
  std::size_t says = qs.answered("POST /api/bot/say");
  for (const char* said : {"one", "two", "three"}) {
    EXPECT_EQ(as(b, {"say", "watcher01", said}).status, 0);
    says += 2;
    EXPECT_TRUE(qs.waitForAnswered("POST /api/bot/say", says, milliseconds(10000)))
        << "no answer to " << said;
  }
  // b reads every answer, shown once the second they were stored in is over. Nothing may come
  // twice meanwhile: watch's own lines, read whole at its end, hold each message once.
  e2e::api::waitPastSecond(static_cast<std::int64_t>(std::time(nullptr)));
  Result in = as(b, {"inbox", "--since", "0"});
  std::vector<std::string> answers;
  for (std::size_t pos = 0; (pos = in.out.find("收到：", pos)) != std::string::npos;) {
    std::size_t end = in.out.find('\n', pos);
    answers.push_back(in.out.substr(pos, end - pos));
    pos = end;
  }
  EXPECT_EQ(as(b, {"say", "watcher01", "stop"}).status, 0);
  watcher.join();

  EXPECT_EQ(answers, (std::vector<std::string>{"收到：one", "收到：two", "收到：three"}));
  EXPECT_FALSE(watched.timedOut);
  EXPECT_EQ(watched.signal, SIGTERM);
  std::vector<std::string> from;
  EXPECT_EQ(e2e::messageContents(watched.out, &from),
            (std::vector<std::string>{"one", "two", "three", "stop"}))
      << watched.out;
  EXPECT_EQ(from, std::vector<std::string>(4, "sender01"));
  const std::string sent = "✓ 发出去了 → @sender01\n";
  EXPECT_EQ(withoutHeartbeats(watched.err),
            "watch 起来了：@watcher01，每 200ms 问一次，收到消息就执行：" + hook + "\n" + sent + sent + sent);
}

}  // namespace
