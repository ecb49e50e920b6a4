// quilbo-bot mcp: pending waits share one poll and hold no call place; the end of a session.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/command_case.h"
#include "e2e/harness.h"
#include "e2e/mcp_session.h"
#include "json/json.h"
#include "support/bounds.h"

namespace {

using namespace std::chrono_literals;
using e2e::McpSession;
using e2e::ok;
using e2e::Reply;
using e2e::Sandbox;
using e2e::ScriptServer;
using json::Value;

const std::string Me = R"({"username":"mybot","nickname":"N","isBot":true})";

std::string callLine(const std::string& id, const std::string& tool, const std::string& args,
                     const std::string& meta = "") {
  std::string params = R"({"name":")" + tool + R"(","arguments":)" + args;
  if (!meta.empty()) params += R"(,"_meta":)" + meta;
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":)" + params + "}}";
}

std::string waitLine(const std::string& id, const std::string& args) {
  return callLine(id, "wait_for_messages", args);
}

std::string cancelLine(const std::string& id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}";
}

Value parsed(const std::string& line) {
  Value v;
  std::string err;
  EXPECT_TRUE(json::parseJSON(line, &v, &err)) << line;
  return v;
}

// The id of an answer as its compact text ("" for a notification).
std::string idOf(const Value& v) { return v.contains("id") ? json::writeCompact(v["id"]) : ""; }

// A session logged in at the scripted server, initialized.
struct Session {
  Sandbox box;
  ScriptServer server;
  std::optional<McpSession> mcp;
  explicit Session(std::vector<std::string> args = {"--interval", "100ms"}) {
    box.write(box.configPath(), e2e::configFor(server.url(), true));
    mcp.emplace(box, args);
    EXPECT_TRUE(mcp->initialize());
  }
  ~Session() { e2e::expectProtocolLines(mcp->allLines()); }
  // The next answer (notifications skipped) within bound.
  Value answer(std::chrono::milliseconds bound = 5000ms) {
    for (;;) {
      std::string l = mcp->line(bound);
      if (l.empty()) return Value();
      Value v = parsed(l);
      if (v.contains("id")) return v;
    }
  }
};

// An inbox that keeps its messages and answers `since` and `to` as the service does.
struct Inbox {
  std::mutex mu;
  std::vector<Value> messages;
  std::int64_t now = 0;
  void add(const std::string& id, const std::string& from, const std::string& content, std::int64_t at) {
    std::lock_guard<std::mutex> lock(mu);
    Value m = Value::object();
    m["id"] = id;
    m["from"] = from;
    m["content"] = content;
    m["at"] = at;
    messages.push_back(m);
  }
  void setNow(std::int64_t n) {
    std::lock_guard<std::mutex> lock(mu);
    now = n;
  }
  void serve(ScriptServer& server) {
    server.on("GET", "/api/bot/inbox", [this](const e2e::Received& q) {
      std::map<std::string, std::string> query;
      std::size_t at = q.target.find('?');
      for (std::size_t pos = at; pos != std::string::npos && pos < q.target.size();) {
        std::size_t end = q.target.find('&', pos + 1);
        std::string pair =
            q.target.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        std::size_t eq = pair.find('=');
        if (eq != std::string::npos) query[pair.substr(0, eq)] = pair.substr(eq + 1);
        pos = end;
      }
      std::lock_guard<std::mutex> lock(mu);
      Value list = Value::array();
      std::int64_t since = std::stoll(query["since"]);
      for (const Value& m : messages) {
        std::int64_t stamped = json::num(json::member(m, "at"));
        if (stamped < since || stamped >= now) continue;
        if (query.count("to") != 0 && json::str(json::member(m, "from")) != query["to"]) continue;
        list.push_back(m);
      }
      Value body = Value::object();
      body["messages"] = list;
      body["now"] = now;
      Reply r;
      r.body = json::writeCompact(body);
      return r;
    });
  }
};

// The structured content of a result, after checking that it is not an error.
Value content(const Value& answer) {
  const Value& result = json::member(answer, "result");
  EXPECT_FALSE(json::isTrue(json::member(result, "isError"))) << json::writeCompact(answer);
  return json::member(result, "structuredContent");
}

std::vector<std::string> idsOf(const Value& structured) {
  std::vector<std::string> ids;
  const Value& list = json::member(structured, "messages");
  if (!list.is_array()) return ids;
  for (const Value& m : list) ids.push_back(json::str(json::member(m, "id")));
  return ids;
}

TEST(McpWaits, OtherCallsAreAnsweredAtOnceWhateverWaitsArePending) {
  for (int waits : {4, 8}) {
    SCOPED_TRACE(std::to_string(waits) + " waits, none ever cancelled");
    Session s;
    s.server.on("GET", "/api/bot/inbox", ok(R"({"messages":[],"now":1764300000})"));
    s.server.on("GET", "/api/me", ok(Me));
    s.server.on("POST", "/api/bot/say", ok("{}"));
    for (int i = 0; i < waits; ++i) {
      s.mcp->send(waitLine(std::to_string(100 + i), R"({"cursor":"1764300000:0","timeout_seconds":50})"));
    }
    ASSERT_TRUE(s.server.waitForRequests("/api/bot/inbox", 2)) << "the waits never polled";
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"whoami", "{}"},
        {"send_message", R"({"to":"bob","text":"hi"})"},
        {"read_messages", R"({"since":"1764300000:0"})"},
        {"whoami", "{}"}};
    int id = 1;
    for (const auto& [tool, args] : calls) {
      SCOPED_TRACE(tool);
      s.mcp->send(callLine(std::to_string(id), tool, args));
      // The bound is generous for a loaded machine; a call behind the waits would take 50 s.
      Value a = s.answer(5000ms);
      EXPECT_EQ(idOf(a), std::to_string(id));
      static_cast<void>(content(a));
      ++id;
    }
    s.mcp->closeInput();
    EXPECT_EQ(s.mcp->wait(3000ms), 0);
    EXPECT_EQ(s.mcp->err(), "") << "pending waits end unanswered and uncounted";
  }
}

// 64 waits, each asking for progress, so that each tells how many polls it has seen: when every
// one has seen three, the service has had a few requests, not one per wait and poll.
TEST(McpWaits, SixtyFourWaitsShareOneRequestPerInterval) {
  Session s;
  s.server.on("GET", "/api/bot/inbox", ok(R"({"messages":[],"now":1764300000})"));
  for (int i = 0; i < 64; ++i) {
    s.mcp->send(callLine(std::to_string(i), "wait_for_messages",
                         R"({"cursor":"1764300000:0","timeout_seconds":50})",
                         R"({"progressToken":)" + std::to_string(i) + "}"));
  }
  std::map<std::int64_t, std::int64_t> seen;
  std::size_t atThree = 0;
  while (atThree < 64) {
    std::string l = s.mcp->line(5000ms);
    if (l.empty()) break;
    Value v = parsed(l);
    ASSERT_EQ(json::str(v["method"]), "notifications/progress") << l;
    std::int64_t& polls = seen[json::num(v["params"]["progressToken"])];
    polls = json::num(v["params"]["progress"]);
    if (polls == 3) ++atThree;
  }
  ASSERT_EQ(atThree, 64u);
  // Three rounds for all, one before the last waits came and one in flight.
  EXPECT_LE(s.server.requestsTo("/api/bot/inbox").size(), 5u);
  std::set<int> ports;
  for (const e2e::Received& q : s.server.requestsTo("/api/bot/inbox")) ports.insert(q.remotePort);
  EXPECT_EQ(ports.size(), 1u) << "the shared poll keeps one connection";
  for (int i = 0; i < 64; ++i) s.mcp->send(cancelLine(std::to_string(i)));
  s.mcp->send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(idOf(s.answer()), R"("p")");
  // With no wait pending the loop stops polling. The round the loop was writing when the cancels
  // came may still end with progress lines (the latency the protocol allows for); no answer comes.
  std::size_t polls = s.server.requestsTo("/api/bot/inbox").size();
  for (int late = 0; late <= 64 && !s.mcp->silentFor(500ms); ++late) {
    std::string l = s.mcp->line();
    EXPECT_EQ(json::str(parsed(l)["method"]), "notifications/progress") << l;
  }
  EXPECT_TRUE(s.mcp->silentFor(500ms));
  EXPECT_LE(s.server.requestsTo("/api/bot/inbox").size(), polls + 1) << "the loop polls with no wait pending";
}

TEST(McpWaits, TheSixtyFifthWaitIsRefusedAndACancelMakesRoom) {
  Session s;
  s.server.on("GET", "/api/bot/inbox", ok(R"({"messages":[],"now":1764300000})"));
  for (int i = 0; i < 64; ++i)
    s.mcp->send(waitLine(std::to_string(i), R"({"cursor":"1764300000:0","timeout_seconds":50})"));
  s.mcp->send(waitLine("64", R"({"cursor":"1764300000:0","timeout_seconds":50})"));
  Value refused = s.answer();
  EXPECT_EQ(idOf(refused), "64");
  EXPECT_TRUE(json::isTrue(refused["result"]["isError"]));
  EXPECT_EQ(
      json::str(refused["result"]["content"][0]["text"]),
      "64 waits are pending already, the most this server keeps at once: let one end or cancel one before "
      "starting another");
  s.mcp->send(cancelLine("3"));
  s.mcp->send(waitLine("65", R"({"cursor":"1764300000:0","timeout_seconds":0})"));
  Value a = s.answer();
  EXPECT_EQ(idOf(a), "65");
  EXPECT_EQ(json::writeCompact(content(a)), R"({"cursor":"1764300000:0","messages":[],"timedOut":true})");
}

// Waits with different cursors, filters and limits, answered from shared polls: each message is
// handed on once to each wait whose cursor and filter take it, and chaining goes on exactly.
TEST(McpWaits, EachWaitGetsItsOwnMessagesExactlyOnce) {
  Inbox inbox;  // outlives the scripted server, which answers from it
  Session s;
  inbox.serve(s.server);
  s.server.on("GET", "/api/me", ok(Me));
  inbox.add("m1", "bob", "one", 100);
  inbox.add("m2", "carol", "two", 101);
  inbox.add("m3", "bob", "three", 101);
  inbox.add("m4", "carol", "four", 101);
  inbox.setNow(102);
  s.mcp->send(waitLine("1", R"({"cursor":"100:0","timeout_seconds":20})"));
  s.mcp->send(waitLine("2", R"({"cursor":"101:1","from":"bob","timeout_seconds":20})"));
  s.mcp->send(waitLine("3", R"({"cursor":"100:0","from":"carol","limit":1,"timeout_seconds":20})"));
  std::map<std::string, Value> got;
  for (int i = 0; i < 2; ++i) {
    Value a = s.answer();
    got[idOf(a)] = content(a);
  }
  ASSERT_EQ(got.count("1"), 1u);
  ASSERT_EQ(got.count("3"), 1u) << json::writeCompact(got["1"]) << " " << json::writeCompact(got["2"]);
  EXPECT_EQ(idsOf(got["1"]), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  EXPECT_EQ(json::str(got["1"]["cursor"]), "102:0");
  EXPECT_EQ(idsOf(got["3"]), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(json::str(got["3"]["cursor"]), "101:1");
  // Wait 2 has seen bob's message of 101 already; the next one of his ends it.
  inbox.add("m5", "bob", "five", 102);
  inbox.add("m6", "carol", "six", 102);
  inbox.setNow(103);
  Value two = s.answer();
  EXPECT_EQ(idOf(two), "2");
  EXPECT_EQ(idsOf(content(two)), (std::vector<std::string>{"m5"}));
  EXPECT_EQ(json::str(content(two)["cursor"]), "103:0");
  // Chained from their cursors, alone and together.
  s.mcp->send(waitLine("4", R"({"cursor":"101:1","from":"carol","timeout_seconds":20})"));
  s.mcp->send(waitLine("5", R"({"cursor":"102:0","timeout_seconds":20})"));
  got.clear();
  for (int i = 0; i < 2; ++i) {
    Value a = s.answer();
    got[idOf(a)] = content(a);
  }
  EXPECT_EQ(idsOf(got["4"]), (std::vector<std::string>{"m4", "m6"}));
  EXPECT_EQ(json::str(got["4"]["cursor"]), "103:0");
  EXPECT_EQ(idsOf(got["5"]), (std::vector<std::string>{"m5", "m6"}));
  for (const auto& [id, c] : got) {
    for (const Value& m : json::member(c, "messages")) EXPECT_EQ(json::member(m, "fromOwner"), false);
  }
}

TEST(McpWaits, AnOpenListenGetsItsClosingResultAtShutdown) {
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                           R"("io.modelcontextprotocol/clientCapabilities":{}})";
  const std::string closing =
      R"({"id":"L","jsonrpc":"2.0","result":{"_meta":{)"
      R"("io.modelcontextprotocol/serverInfo":{"name":"quilbo-bot","version":")" QUILBO_VERSION
      R"("},"io.modelcontextprotocol/subscriptionId":"L"},"resultType":"complete"}})";
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "stdin closed");
    Sandbox box;
    ScriptServer server;
    box.write(box.configPath(), e2e::configFor(server.url(), true));
    McpSession mcp(box, {});
    mcp.send(R"({"jsonrpc":"2.0","id":"bad","method":"subscriptions/listen","params":{)" + meta + "}}");
    EXPECT_EQ(mcp.line(),
              R"({"error":{"code":-32602,"message":"Invalid params: notifications must be an object )"
              R"(naming the notifications to send"},"id":"bad","jsonrpc":"2.0"})");
    mcp.send(R"({"jsonrpc":"2.0","id":"L","method":"subscriptions/listen","params":{"notifications":{},)" +
             meta + "}}");
    mcp.send(R"({"jsonrpc":"2.0","id":"C","method":"subscriptions/listen","params":{"notifications":{},)" +
             meta + "}}");
    mcp.send(cancelLine(R"("C")"));
    mcp.send(R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{)" + meta + "}}");
    for (int i = 0; i < 3; ++i) EXPECT_NE(mcp.line(), "");  // two acknowledgements and the pong
    if (bySignal) {
      mcp.signal(SIGTERM);
    } else {
      mcp.closeInput();
    }
    EXPECT_EQ(mcp.line(), closing) << "the cancelled one is closed already";
    EXPECT_EQ(mcp.wait(3000ms), 0);
    EXPECT_EQ(mcp.allLines().size(), 5u);
  }
}

// At the end of input the calls not started are dropped and those running get the bound. The
// service holds its answers until the input has closed (so none of the queued two starts), then
// answers, or holds them past the bound.
TEST(McpWaits, TheEndOfInputCountsTheCallsLeftUnanswered) {
  struct Case {
    std::string name;
    bool answers;  // the service answers once the input has closed; else it holds them past the bound
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"the running calls finish", true, 0, "quilbo-bot mcp: 2 calls not started\n"},
      {"the running calls are given up", false, 1,
       "quilbo-bot mcp: 2 calls not started, 4 calls given up after 1.5 s\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    s.server.on("POST", "/api/bot/say", [released](const e2e::Received&) {
      released.wait_for(8s);
      return ok("{}");
    });
    for (int i = 1; i <= 6; ++i)
      s.mcp->send(callLine(std::to_string(i), "send_message", R"({"to":"bob","text":"hi"})"));
    ASSERT_TRUE(s.server.waitForRequests("/api/bot/say", 4));
    s.mcp->closeInput();
    if (c.answers) {
      // The end of input shows nothing outside the process until the running calls end, so the
      // answers come a moment after it, well inside the 1.5 s the calls are given: that bound is
      // the program's own and does not grow with the time factor, so neither may this pause.
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(200ms * support::timeFactor(), 800ms));
      release->set_value();
    }
    EXPECT_EQ(s.mcp->wait(3000ms), c.status);
    if (!c.answers) release->set_value();
    EXPECT_EQ(s.mcp->err(), c.err);
    EXPECT_EQ(s.mcp->allLines().size(), 1u + (c.answers ? 4u : 0u));
    EXPECT_EQ(s.server.requestsTo("/api/bot/say").size(), 4u) << "a call not started was started";
  }
}

// A server that offers next: the wait's loop switches to after and wait, is answered as soon as the
// long poll brings the message, and a wait from the cursor it gave goes on from the same id.
TEST(McpWaits, AWaitIsAnsweredFromALongPollWhenTheServerOffersNext) {
  Session s;
  s.server.on("GET", "/api/me", ok(Me));
  s.server.on("GET", "/api/bot/inbox", [](const e2e::Received& q) {
    Reply r;
    r.delay = 100ms;  // a wait on the server, cut short
    if (q.target.find("after=") == std::string::npos) {
      r.delay = 0ms;
      r.body = R"({"messages":[],"now":1764300000,"next":"m_1"})";
    } else if (q.target.find("after=m_1&") != std::string::npos) {
      r.body = R"({"messages":[{"id":"m2","from":"bob","content":"hi","at":1764300000}],"now":1764300000,)"
               R"("next":"m_2","waited":true})";
    } else if (q.target.find("wait=") != std::string::npos) {
      r.body = R"({"messages":[],"now":1764300001,"next":"m_2","waited":true})";
    } else {
      r.delay = 0ms;
      r.body = R"({"messages":[],"now":1764300001,"next":"m_2"})";
    }
    return r;
  });
  const auto sent = std::chrono::steady_clock::now();
  s.mcp->send(waitLine("1", R"({"cursor":"1764300000:0","timeout_seconds":20})"));
  Value one = s.answer();
  const auto took = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - sent).count();
  EXPECT_EQ(json::writeCompact(content(one)),
            R"({"cursor":"1764300000:1:m_2","messages":[{"at":1764300000,"content":"hi","from":"bob",)"
            R"("fromOwner":false,"id":"m2"}],"timedOut":false})");
  std::vector<e2e::Received> polls = s.server.requestsTo("/api/bot/inbox");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].target, "/api/bot/inbox?since=1764300000");
  // The long poll asks the server to wait what is left of the call's 20 s (all of it, on a machine
  // that answered the first poll at once).
  const std::string longPoll = "/api/bot/inbox?after=m_1&wait=";
  ASSERT_EQ(polls[1].target.substr(0, longPoll.size()), longPoll) << polls[1].target;
  const long left = std::stol(polls[1].target.substr(longPoll.size()));
  EXPECT_LE(left, 20);
  EXPECT_GE(left, 20 - took) << polls[1].target;
  s.mcp->send(waitLine("2", R"({"cursor":"1764300000:1:m_2","timeout_seconds":1})"));
  Value two = s.answer();
  EXPECT_EQ(json::writeCompact(content(two)),
            R"({"cursor":"1764300000:1:m_2","messages":[],"timedOut":true})");
  polls = s.server.requestsTo("/api/bot/inbox");
  ASSERT_GT(polls.size(), 2u);
  for (std::size_t i = 2; i < polls.size(); ++i) {
    EXPECT_EQ(polls[i].target, "/api/bot/inbox?after=m_2&wait=1");
  }
  // A wait of no time asks once, without waiting on the server.
  s.mcp->send(waitLine("3", R"({"cursor":"1764300000:1:m_2","timeout_seconds":0})"));
  Value three = s.answer();
  EXPECT_EQ(json::writeCompact(content(three)),
            R"({"cursor":"1764300000:1:m_2","messages":[],"timedOut":true})");
  std::size_t before = polls.size();
  polls = s.server.requestsTo("/api/bot/inbox");
  ASSERT_EQ(polls.size(), before + 1);
  EXPECT_EQ(polls.back().target, "/api/bot/inbox?after=m_2");
}

}  // namespace
