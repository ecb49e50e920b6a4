// quilbo-bot mcp as strict hosts read it: error answers without an id they could not read, the
// tools' annotations and bounds held against what the calls do to quilbo-server, the hints beside
// the service's refusals, and the size of the tool list.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/mcp_session.h"
#include "e2e/server_api.h"
#include "json/json.h"

namespace {

using namespace std::chrono_literals;
using e2e::McpSession;
using e2e::Sandbox;
using json::Value;

// Uses id 1. Started::call pre-increments a counter that starts at 1, so call ids begin at 2 and
// never collide with this request.
const std::string ListTools = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})";

Value parsed(const std::string& line) {
  Value v;
  std::string err;
  // A parse failure is recorded but does not stop the test; the message carries the parser's error
  // and the raw line.
  EXPECT_TRUE(json::parseJSON(line, &v, &err)) << err << ": " << line;
  return v;
}

// n characters of three bytes each: the service counts characters, not bytes.
std::string chars(std::size_t n) {
  std::string s;
  // For example, n = 4001 gives 12003 bytes but 4001 characters, which puts the text just past a
  // character limit of 4000.
  for (std::size_t i = 0; i < n; ++i) s += "字";
  return s;
}

// A tools/call line with these arguments.
std::string callLine(int id, const std::string& tool, const Value& args) {
  Value params = Value::object();
  params["name"] = tool;
  params["arguments"] = args;
  Value m = Value::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = "tools/call";
  m["params"] = params;
  // Compact output keeps the whole request on one line, matching the session's
  // one-message-per-line reads.
  return json::writeCompact(m);
}

// A session past its handshake.
struct Started {
  explicit Started(Sandbox& box, const std::vector<std::string>& args = {},
                   const std::map<std::string, std::string>& env = {})
      : mcp(box, args, env) {
    // EXPECT rather than ASSERT: a failed handshake is reported, and the test body still runs.
    EXPECT_TRUE(mcp.initialize());
  }
  // Runs when the test scope ends, so every line the session produced, error answers included,
  // goes through e2e::expectProtocolLines.
  ~Started() { e2e::expectProtocolLines(mcp.allLines()); }
  // The result of one call, answered before the next is sent.
  Value call(const std::string& tool, const Value& args) {
    // Pre-increment: the first call sends id 2, after the id 1 that ListTools uses.
    mcp.send(callLine(++id, tool, args));
    Value answer = parsed(mcp.line(10000ms));
    // Calls are strictly sequential, so the next line must answer this call. A mismatched id means
    // an answer was dropped or reordered.
    EXPECT_EQ(json::member(answer, "id"), id);
    return json::member(answer, "result");
  }
  McpSession mcp;
  // The last id used. It must stay at or above 1 so that call ids do not repeat the tools/list id.
  int id = 1;
};

TEST(McpErrorIds, AnIdThatCouldNotBeReadIsLeftOutAndOneThatWasIsKept) {
  struct Row {
    const char* name;
    std::string line;
    int code;
    std::optional<std::string> id;  // the id echoed, as compact JSON; unset: none
  };
  // A valid request with id 3 whose params string alone is 4 MiB, so the line exceeds 4 MiB by the
  // length of its envelope. The row expects no id even though one is readable at the start.
  const std::string longLine = R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"x":")" +
                               std::string(std::size_t{4} * 1024 * 1024, 'a') + "\"}}";
  // Rows with an id give it as compact JSON, so the string ids carry their quotes, as in "x" and
  // "m".
  const std::vector<Row> rows = {
      {"not JSON", "{bad", -32700, std::nullopt},
      {"not UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\"}", -32700, std::nullopt},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
       -32600, std::nullopt},
      {"an empty batch", "[]", -32600, std::nullopt},
      {"not an object", "42", -32600, std::nullopt},
      {"a null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, std::nullopt},
      {"a boolean id", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", -32600, std::nullopt},
      {"a fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600, std::nullopt},
      {"an object id", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", -32600, std::nullopt},
      {"a line over 4 MiB", longLine, -32600, std::nullopt},
      {"another jsonrpc", R"({"jsonrpc":"1.0","id":7,"method":"ping"})", -32600, "7"},
      {"no method", R"({"jsonrpc":"2.0","id":"x"})", -32600, R"("x")"},
      {"params not an object", R"({"jsonrpc":"2.0","id":8,"method":"ping","params":[1]})", -32600, "8"},
      {"an unknown method", R"({"jsonrpc":"2.0","id":"m","method":"no/such"})", -32601, R"("m")"},
  };
  Sandbox box;
  Started s(box);
  // All rows share one session, so a row that got no answer or two answers shifts every later
  // comparison.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    s.mcp.send(r.line);
    std::string line = s.mcp.line();
    // A textual check on the raw line, because parsing alone would not distinguish a null id from
    // an absent one in every case.
    EXPECT_EQ(line.find("\"id\":null"), std::string::npos) << line;
    Value v = parsed(line);
    EXPECT_EQ(json::member(json::member(v, "error"), "code"), r.code) << line;
    if (r.id) {
      EXPECT_EQ(json::writeCompact(json::member(v, "id")), *r.id) << line;
    } else {
      EXPECT_FALSE(v.contains("id")) << line;
    }
  }
  // Runs after every row: 200 ms of silence shows that no row, such as a batch, drew a second
  // answer.
  EXPECT_TRUE(s.mcp.silentFor(200ms)) << "a batch got more than one answer";
}

// Each tool's hints and the bounds of its arguments, as tools/list gives them to the host.
TEST(McpAnnotations, TheToolListSaysWhatEachCallDoes) {
  struct Hints {
    const char* tool;
    bool readOnly, destructive, idempotent;
  };
  // Compared by index, so this order must match the order of the tool list.
  const std::vector<Hints> want = {
      {"whoami", true, false, true},
      {"find_users", true, false, true},
      {"add_friend", false, true, false},
      {"list_friends", true, false, true},
      {"send_message", false, false, false},
      {"send_report", false, false, false},
      {"list_threads", true, false, true},
      {"read_messages", false, false, true},
      {"wait_for_messages", false, false, true},
  };
  Sandbox box;
  Started s(box);
  s.mcp.send(ListTools);
  const Value tools = json::member(json::member(parsed(s.mcp.line()), "result"), "tools");
  // ASSERT, because tools[i] below would index past the end if the counts differed.
  ASSERT_EQ(tools.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Hints& h = want[i];
    SCOPED_TRACE(h.tool);
    const Value& t = tools[i];
    EXPECT_EQ(json::str(t["name"]), h.tool);
    EXPECT_EQ(t["annotations"]["readOnlyHint"], h.readOnly);
    EXPECT_EQ(t["annotations"]["destructiveHint"], h.destructive);
    EXPECT_EQ(t["annotations"]["idempotentHint"], h.idempotent);
    EXPECT_EQ(t["annotations"]["openWorldHint"], true);
    EXPECT_EQ(json::str(t["description"]).find("written by other people"), std::string::npos)
        << "the fence is said once, in the instructions";
    const Value text = json::member(json::member(json::member(t, "inputSchema"), "properties"), "text");
    // rfind with position 0 is a starts-with test: it is true only for send_message and
    // send_report, which must bound text at 4000, while every other tool must have no maxLength
    // there.
    bool sends = std::string(h.tool).rfind("send_", 0) == 0;
    EXPECT_EQ(json::member(text, "maxLength"), sends ? Value(4000) : Value(nullptr));
  }
}

// quilbo-server with two bots that are friends and a third that is a friend of neither.
struct TwoBots {
  // Registers three accounts through the bot's command line, each with its own config file, and
  // then has alicebot add bobbot.
  TwoBots() : srv(box.dir()) {
    for (const char* who : {"alicebot", "bobbot", "carolbot"}) {
      as(who, {"register", "--user", who, "--pass", "secret1", "--server", srv.url()});
    }
    as("alicebot", {"add", "bobbot"});
  }
  std::string configOf(const std::string& who) const { return box.dir() + "/" + who + ".json"; }
  // Each run gets the account's config through QUILBO_BOT_CONFIG and 20 s to finish, and must exit
  // with status 0.
  void as(const std::string& who, std::vector<std::string> args) {
    e2e::Run run{std::move(args)};
    run.env["QUILBO_BOT_CONFIG"] = configOf(who);
    run.timeout = 20000ms;
    e2e::Result r = box.bot(run);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // Declared before srv because members are constructed in declaration order, and srv's
  // initializer reads box.dir().
  Sandbox box;
  e2e::QuilboServer srv;
};

// Returns -1 with a recorded failure when no thread with that peer is listed.
std::int64_t unreadFrom(Started& s, const std::string& peer) {
  Value threads = s.call("list_threads", Value::object())["structuredContent"]["threads"];
  for (const Value& t : threads) {
    if (json::str(t["peer"]) == peer) return json::num(t["unread"]);
  }
  ADD_FAILURE() << "no thread with " << peer;
  return -1;
}

// Returns an empty string with a recorded failure when the name is not among the friends.
std::string relOf(Started& s, const std::string& name) {
  Value friends = s.call("list_friends", Value::object())["structuredContent"]["friends"];
  for (const Value& f : friends) {
    if (json::str(f["username"]) == name) return json::str(f["rel"]);
  }
  ADD_FAILURE() << "no friend " << name;
  return "";
}

// Why read_messages and wait_for_messages are not read-only, and add_friend neither idempotent
// nor harmless to what it finds.
TEST(McpAnnotations, ReadingMarksMessagesReadAndAddingAgainReplacesTheRel) {
  TwoBots t;
  // The session acts as alicebot through the environment variable, with --interval set to 100ms.
  Started s(t.box, {"--interval", "100ms"}, {{"QUILBO_BOT_CONFIG", t.configOf("alicebot")}});

  t.as("bobbot", {"say", "alicebot", "one"});
  EXPECT_EQ(unreadFrom(s, "bobbot"), 1);
  // The wait is capped at 10 s, so the test does not hang if "one" is never delivered.
  Value waited = s.call("wait_for_messages", parsed(R"({"cursor":"1:0","timeout_seconds":10})"));
  EXPECT_EQ(json::str(waited["structuredContent"]["messages"][0]["content"]), "one");
  EXPECT_EQ(unreadFrom(s, "bobbot"), 0) << "a wait marks what it returns read";

  t.as("bobbot", {"say", "alicebot", "two"});
  EXPECT_EQ(unreadFrom(s, "bobbot"), 1);
  // The since form hands a message on once its second has closed.
  e2e::api::waitPastSecond(static_cast<std::int64_t>(std::time(nullptr)));
  // A ten-minute window covers both "one", which was already read, and "two", so 2 shows that
  // read_messages also returns messages that are already read.
  Value read = s.call("read_messages", parsed(R"({"since":"10m"})"));
  EXPECT_EQ(read["structuredContent"]["messages"].size(), 2u);
  EXPECT_EQ(unreadFrom(s, "bobbot"), 0) << "a read marks what it returns read";

  Value rel = parsed(R"({"username":"bobbot","rel":"主人"})");
  // already stays true while the rel passed in is stored, as relOf then shows.
  EXPECT_EQ(s.call("add_friend", rel)["structuredContent"]["already"], true);
  EXPECT_EQ(relOf(s, "bobbot"), "主人");
  EXPECT_EQ(
      s.call("add_friend", parsed(R"({"username":"bobbot","rel":"owner"})"))["structuredContent"]["already"],
      true);
  EXPECT_EQ(relOf(s, "bobbot"), "owner") << "adding again keeps the old rel";
}

TEST(McpHints, RefusalsOfTheServiceSayWhatToDo) {
  const std::string tooLong =
      "内容太长了（最多 4000 个字） (the text is too long for the service: shorten it, or split it into "
      "several messages)";
  struct Row {
    const char* name;
    std::string tool;
    std::string to;
    std::string text;
    std::string error;  // "" when it is sent
  };
  // The "@AliceBot" row shows that the self check ignores case and the leading @, while the hint
  // echoes the name as it was given. The 4001 and 4000 rows sit on either side of the limit.
  const std::vector<Row> rows = {
      {"to oneself", "send_message", "alicebot", "hi",
       "先加好友再说话 (a bot cannot message itself: @alicebot is the account these tools act as)"},
      {"to oneself, the name in other case", "send_report", "@AliceBot", "hi",
       "先加好友再说话 (a bot cannot message itself: @AliceBot is the account these tools act as)"},
      {"to a stranger", "send_message", "carolbot", "hi",
       "先加好友再说话 (the recipient may need to be a friend first: add_friend)"},
      {"4001 characters", "send_message", "bobbot", chars(4001), tooLong},
      {"4001 characters in a report", "send_report", "bobbot", chars(4001), tooLong},
      {"4000 characters", "send_message", "bobbot", chars(4000), ""},
  };
  TwoBots t;
  Started s(t.box, {}, {{"QUILBO_BOT_CONFIG", t.configOf("alicebot")}});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Value args = Value::object();
    args["to"] = r.to;
    args["text"] = r.text;
    // send_report requires a task, so its rows add one.
    if (r.tool == "send_report") args["task"] = "t";
    Value result = s.call(r.tool, args);
    if (r.error.empty()) {
      EXPECT_EQ(result["structuredContent"]["sent"], true) << json::writeCompact(result);
      // A row expected to succeed skips the error checks.
      continue;
    }
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(json::str(result["content"][0]["text"]), r.error);
  }
}

// The tools/list answer as a host takes it into the model's context, byte for byte: a change of a
// description or schema shows here as well as in the golden file of the list.
TEST(McpToolList, ItsSizeInBytes) {
  // Each mode gets a fresh sandbox and session, so the two lists are measured independently.
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "all");
    Sandbox box;
    std::vector<std::string> args;
    if (readOnly) args.push_back("--read-only");
    Started s(box, args);
    s.mcp.send(ListTools);
    // Exact byte counts of the whole answer line. Any edit to a description or schema changes
    // them.
    EXPECT_EQ(s.mcp.line().size(), readOnly ? 5360u : 8066u);
  }
}

}  // namespace
