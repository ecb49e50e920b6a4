// watch against a scripted server that offers the inbox's id cursor (next): its requests, its pace
// and the cursor file's second line.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/command_case.h"
#include "e2e/fixture.h"
#include "e2e/harness.h"

namespace {

using e2e::Reply;
using e2e::Result;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The hook that ends watch at the message whose id is stop, by a SIGTERM to its parent.
constexpr const char* StopHook = R"(case $(cat) in *'"id":"stop"'*) kill -TERM $PPID;; esac)";

// The inbox's answers in turn (the last one stops watch through its hook), with what arrived and when.
struct Script {
  explicit Script(std::vector<Reply> r) : replies(std::move(r)) {}
  std::vector<Reply> replies;
  std::vector<std::string> targets{};
  std::vector<Clock::time_point> times{};
};

Result watchScript(Script* s, std::vector<std::string> args) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  e2e::logIn(sb, srv.url());
  auto mu = std::make_shared<std::mutex>();
  auto n = std::make_shared<std::size_t>(0);
  srv.on("GET", "/api/bot/inbox",
         std::function<Reply(const e2e::Received&)>([s, mu, n](const e2e::Received& q) {
           std::lock_guard<std::mutex> lock(*mu);
           s->targets.push_back(q.target);
           s->times.push_back(Clock::now());
           std::size_t i = std::min((*n)++, s->replies.size() - 1);
           return s->replies[i];
         }));
  args.insert(args.begin(), "watch");
  args.insert(args.end(), {"--hook", StopHook});
  e2e::Run run{args};
  run.timeout = 20s;
  Result r = sb.bot(run);
  EXPECT_FALSE(r.timedOut);
  return r;
}

const Reply StopAfterM7{200, R"({"messages":[{"id":"stop"}],"next":"m_7","now":140,"waited":true})"};

TEST(WatchNext, AnOfferedNextTurnsThePollsIntoWaitsAskedAgainAtOnce) {
  // An interval of an hour: every poll but the first goes at once, or the run's bound ends it.
  Script s({
      {200, R"({"messages":[],"next":"m_5","now":100})"},
      {200, R"({"messages":[{"id":"m_6","content":"hi"}],"next":"m_6","now":101,"waited":true})"},
      {200, R"({"messages":[],"next":"m_6","now":126,"waited":true})"},
      {200, R"({"messages":[{"id":"m_7"}],"next":"m_7","now":127})"},
      StopAfterM7,
  });
  Result r = watchScript(&s, {"--interval", "1h", "--since", "90", "--to", "@bob"});
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, "{\"content\":\"hi\",\"id\":\"m_6\"}\n{\"id\":\"m_7\"}\n{\"id\":\"stop\"}\n");
  EXPECT_EQ(r.err, std::string("watch 起来了：@mybot，每 1h0m0s 问一次，收到消息就执行：") + StopHook + "\n");
  EXPECT_EQ(s.targets, (std::vector<std::string>{
                           "/api/bot/inbox?since=90&to=bob",
                           "/api/bot/inbox?after=m_5&wait=25&to=bob",
                           "/api/bot/inbox?after=m_6&wait=25&to=bob",
                           "/api/bot/inbox?after=m_6&wait=25&to=bob",
                           "/api/bot/inbox?after=m_7&wait=25&to=bob",
                       }));
}

// A reader that goes away while the server holds the poll ends watch as it would between polls,
// without waiting for the held answer (a reader gone before that poll begins ends it too).
TEST(WatchNext, AReaderGoneDuringAHeldPollEndsWatch) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  e2e::logIn(sb, srv.url());
  auto n = std::make_shared<std::atomic<int>>(0);
  srv.on("GET", "/api/bot/inbox", std::function<Reply(const e2e::Received&)>([n](const e2e::Received&) {
           if ((*n)++ == 0)
             return Reply{200, R"({"messages":[{"id":"m_1","content":"a"}],"next":"m_1","now":100})"};
           Reply held{200, R"({"messages":[],"next":"m_1","now":125,"waited":true})"};
           held.delay = 20s;  // the scripted server lets it go when it stops
           return held;
         }));
  e2e::Run run{{"watch", "--since", "0", "--quiet"}};
  run.stdoutClosedAfterFirstLine = true;
  run.timeout = 15s;
  Result r = sb.bot(run);
  EXPECT_FALSE(r.timedOut) << "watch waited for the held poll";
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.err, "");
}

TEST(WatchNext, AFailureOrAWaitNotHeldGoesBackToTheInterval) {
  Script s({
      {200, R"({"messages":[],"next":"m_5","now":100})"},
      {500, R"({"error":"boom"})"},
      // Empty and not held: the server would not wait (its bound for the token, or its stop).
      {200, R"({"messages":[],"next":"m_5","now":101})"},
      StopAfterM7,
  });
  Result r = watchScript(&s, {"--interval", "700ms", "--since", "90", "--quiet"});
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.err, "× boom（700ms 后重试）\n");
  EXPECT_EQ(s.targets, (std::vector<std::string>{
                           "/api/bot/inbox?since=90",
                           "/api/bot/inbox?after=m_5&wait=25",
                           "/api/bot/inbox?after=m_5&wait=25",
                           "/api/bot/inbox?after=m_5&wait=25",
                       }));
  ASSERT_EQ(s.times.size(), 4u);
  EXPECT_GE(s.times[2] - s.times[1], 700ms);
  EXPECT_GE(s.times[3] - s.times[2], 700ms);
}

TEST(WatchNext, WithoutAStringNextThePollsStaySinceAndOnceNeverWaits) {
  // A next that is not a string, or not a cursor's plain characters, is not offered.
  Script s({
      {200, R"({"messages":[],"next":5,"now":100})"},
      {200, R"({"messages":[],"next":"a b","now":101})"},
      {200, R"({"messages":[{"id":"stop"}],"next":"","now":102})"},
  });
  Result r = watchScript(&s, {"--interval", "0s", "--since", "90", "--quiet"});
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(s.targets, (std::vector<std::string>{"/api/bot/inbox?since=90", "/api/bot/inbox?since=100",
                                                 "/api/bot/inbox?since=101"}));

  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  e2e::logIn(sb, srv.url());
  srv.on("GET", "/api/bot/inbox", e2e::ok(R"({"messages":[],"next":"m_9","now":120})"));
  const std::string path = sb.dir() + "/cursor";
  sb.write(path, "100\nm_5\n");
  e2e::Run run{{"watch", "--once", "--quiet"}};
  run.env["QUILBO_BOT_CURSOR"] = path;
  run.timeout = 10s;
  EXPECT_EQ(sb.bot(run).status, 0);
  ASSERT_EQ(srv.requestsTo("/api/bot/inbox").size(), 1u);
  EXPECT_EQ(srv.requestsTo("/api/bot/inbox")[0].target, "/api/bot/inbox?after=m_5");
  EXPECT_EQ(sb.read(path), "120\nm_9\n");
}

TEST(WatchNext, TheCursorFileKeepsTheSecondsFirstAndTheIdCursorSecond) {
  struct Case {
    std::string stored;  // the file before the run
    std::string answer;  // the inbox's one answer
    std::string target;  // the request watch --once makes
    std::string after;   // the file after it
  };
  const std::vector<Case> cases = {
      // An older file of one line: the seconds; the answer's next is added.
      {"100\n", R"({"messages":[],"next":"m_9","now":120})", "/api/bot/inbox?since=100", "120\nm_9\n"},
      {" 100 ", R"({"messages":[],"next":"m_9","now":120})", "/api/bot/inbox?since=100", "120\nm_9\n"},
      // Both lines: the id cursor is the start.
      {"100\nm_5\n", R"({"messages":[{"id":"m_6"}],"next":"m_6","now":130})", "/api/bot/inbox?after=m_5",
       "130\nm_6\n"},
      {"100\r\n m_5 \r\n", R"({"messages":[],"next":"m_5","now":130})", "/api/bot/inbox?after=m_5",
       "130\nm_5\n"},
      // A second line that is no cursor is left aside; a server without next keeps one line.
      {"100\nnot a cursor\n", R"({"messages":[],"now":120})", "/api/bot/inbox?since=100", "120\n"},
      // An answer without next keeps the id cursor there was.
      {"100\nm_5\n", R"({"messages":[],"now":120})", "/api/bot/inbox?after=m_5", "120\nm_5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    e2e::logIn(sb, srv.url());
    srv.on("GET", "/api/bot/inbox", e2e::ok(c.answer));
    const std::string path = sb.dir() + "/cursor";
    sb.write(path, c.stored);
    e2e::Run run{{"watch", "--once", "--quiet"}};
    run.env["QUILBO_BOT_CURSOR"] = path;
    run.timeout = 10s;
    Result r = sb.bot(run);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(srv.requestsTo("/api/bot/inbox").size(), 1u);
    EXPECT_EQ(srv.requestsTo("/api/bot/inbox")[0].target, c.target);
    EXPECT_EQ(sb.read(path), c.after);
  }
}

}  // namespace
