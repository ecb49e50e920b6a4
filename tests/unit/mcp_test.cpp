// The agent mode's pure parts: line framing, the cursor, and paging through an inbox answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "mcp/lines.h"
#include "mcp/results.h"
#include "mcp/tools.h"

namespace {

// Feeds chunks to a LineSplitter that has a maximum line length, and records each line it delivers
// plus "<overlong>" for each line it rejects. finish is optional, so a test can show what happens
// to text left without a final newline.
std::vector<std::string> split(const std::vector<std::string>& chunks, std::size_t bound,
                               bool finish = true) {
  std::vector<std::string> got;
  mcp::LineSplitter s([&](std::string_view l) { got.emplace_back(l); },
                      [&] { got.emplace_back("<overlong>"); }, bound);
  for (const std::string& c : chunks) s.feed(c);
  if (finish) s.finish();
  return got;
}

TEST(McpLines, SplitsAtLineFeedsWithinTheBound) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  // The bound of 5 counts the line without its CR. An overlong line gives one marker however many
  // chunks it spans, and splitting resumes at the next line. Text left at the end is delivered by
  // finish, or reported as overlong when it is over the bound.
  const Case cases[] = {
      {{"ab\ncd\n"}, {"ab", "cd"}},
      {{"a", "b\r\n", "c"}, {"ab", "c"}},
      {{"12345\n"}, {"12345"}},                  // exactly the bound
      {{"12345\r\n"}, {"12345"}},                // the bound and a CR
      {{"123456\nok\n"}, {"<overlong>", "ok"}},  // one over
      {{"123", "456", "789", "\nok"}, {"<overlong>", "ok"}},
      {{"1234567"}, {"<overlong>"}},
      {{"\n\n"}, {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunks.front());
    EXPECT_EQ(split(c.chunks, 5), c.want);
  }
  // Without finish, the unterminated "abc" is held back and nothing is delivered.
  EXPECT_EQ(split({"abc"}, 5, false), std::vector<std::string>{});
}

TEST(McpCursor, ReadsOnlyItsOwnForm) {
  mcp::Cursor c;
  // A cursor is "second:handed", optionally followed by ":next" with no spaces in it. formatCursor
  // writes back the same text. Below, empty parts, a negative count, a fourth field, letters in a
  // number, and surrounding spaces are all refused.
  ASSERT_TRUE(mcp::parseCursor("1797456729:3", &c));
  EXPECT_EQ(c.second, 1797456729);
  EXPECT_EQ(c.handed, 3);
  EXPECT_EQ(mcp::formatCursor(c), "1797456729:3");
  // With the id cursor of a server that offers one.
  ASSERT_TRUE(mcp::parseCursor("1797456729:3:m_42", &c));
  EXPECT_EQ(c.second, 1797456729);
  EXPECT_EQ(c.handed, 3);
  EXPECT_EQ(c.next, "m_42");
  EXPECT_EQ(mcp::formatCursor(c), "1797456729:3:m_42");
  for (const char* bad : {"", ":", "1:", ":1", "1:-1", "1:2:", "1:2:a b", "1:2:3:4", "1:x:3", "a:1", "1:x",
                          "1797456729", " 1:2", "1:2 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(mcp::parseCursor(bad, &c));
  }
}

std::string contents(const json::Value& messages) {
  std::string s;
  for (const json::Value& m : messages) s += json::str(m["content"]);
  return s;
}

// The answer a service gives for since: its messages at since or later, then its now.
json::Value inboxFrom(std::int64_t since) {
  // Three messages share second 11, so a page limit can fall inside a second. The leading "skip"
  // element is not an object, and the expected contents show that cutPage drops it without
  // counting it against the limit.
  const std::pair<std::int64_t, const char*> all[] = {{10, "a"}, {11, "b"}, {11, "c"}, {11, "d"}, {12, "e"}};
  json::Value answer = json::Value::object();
  answer["messages"] = json::Value::array({"skip"});
  for (const auto& [at, content] : all) {
    if (at < since) continue;
    json::Value m = json::Value::object();
    m["at"] = at;
    m["content"] = content;
    answer["messages"].push_back(m);
  }
  answer["now"] = 13;
  return answer;
}

TEST(McpPage, CutsWithinASecondAndResumesWithoutLossOrRepeat) {
  struct Case {
    mcp::Cursor from;
    std::int64_t limit;
    std::string want;
    std::string next;
    bool more;
  };
  // The service is asked from the cursor's second, and cutPage skips the first handed messages of
  // that second. The next cursor is the second of the last message returned plus how many of that
  // second have now been given out. For example, from 11:1 with limit 2 the page holds c and d,
  // and the next cursor is 11:3. When nothing is left, the cursor moves to now with a count of 0
  // and more is false. From 10:1, "a" is skipped.
  const Case cases[] = {
      {{10, 0}, 2, "ab", "11:1", true}, {{11, 1}, 2, "cd", "11:3", true},
      {{11, 3}, 2, "e", "13:0", false}, {{10, 0}, 100, "abcde", "13:0", false},
      {{10, 1}, 1, "b", "11:1", true},  {{13, 0}, 5, "", "13:0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(mcp::formatCursor(c.from) + " limit " + std::to_string(c.limit));
    mcp::Page p = mcp::cutPage(inboxFrom(c.from.second), c.from, c.limit);
    EXPECT_EQ(contents(p.messages), c.want);
    EXPECT_EQ(mcp::formatCursor(p.next), c.next);
    EXPECT_EQ(p.more, c.more);
  }
  // Chained pages with any limit from 1 to 6 must give each message exactly once and end at 13:0.
  // The cap of 10 calls stops a loop in which more never turns false.
  for (std::int64_t limit = 1; limit <= 6; ++limit) {
    SCOPED_TRACE("chained, limit " + std::to_string(limit));
    std::string seen;
    mcp::Cursor at{10, 0};
    for (int calls = 0; calls < 10; ++calls) {
      mcp::Page p = mcp::cutPage(inboxFrom(at.second), at, limit);
      seen += contents(p.messages);
      at = p.next;
      if (!p.more) break;
    }
    EXPECT_EQ(seen, "abcde");
    EXPECT_EQ(mcp::formatCursor(at), "13:0");
  }
}

TEST(McpPage, ANowThatHasNotPassedTheLastSecondKeepsIt) {
  // From cursor 10:2 with limit 20, the next cursor keeps the last message's second and count when
  // now has not passed it or is missing. With no messages and now 9, which is before the cursor,
  // the cursor stays at 10:2. A messages field that is not an array gives no messages, and the
  // string "12" as now is still read as 12.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"messages":[{"at":11,"content":"b"}],"now":11})", "11:1"},
      {R"({"messages":[{"at":11,"content":"b"}]})", "11:1"},
      {R"({"messages":[],"now":9})", "10:2"},
      {R"({"messages":"x","now":"12"})", "12:0"},
  };
  for (const auto& [text, next] : cases) {
    SCOPED_TRACE(text);
    json::Value answer;
    std::string err;
    ASSERT_TRUE(json::parseJSON(text, &answer, &err));
    EXPECT_EQ(mcp::formatCursor(mcp::cutPage(answer, {10, 2}, 20).next), next);
  }
}

}  // namespace

namespace {

// Every row of the tool table runs through its own handler; the rows that read text other people
// wrote fence it.
TEST(McpToolTable, EveryRowHasAHandlerAndItsFlags) {
  // Every row needs a run handler, and findTool must return that very row for its name. The rows
  // flagged othersText must be exactly these six, in table order. read_messages takes a Since
  // cursor argument and wait_for_messages takes a Cursor one.
  std::vector<std::string> fenced;
  for (const mcp::ToolSpec& t : mcp::toolTable()) {
    EXPECT_NE(t.run, nullptr) << t.name;
    if (t.othersText) fenced.push_back(t.name);
    EXPECT_EQ(mcp::findTool(t.name, false), &t);
  }
  EXPECT_EQ(fenced, (std::vector<std::string>{"find_users", "add_friend", "list_friends", "list_threads",
                                              "read_messages", "wait_for_messages"}));
  EXPECT_EQ(mcp::findTool("read_messages", false)->cursor, mcp::CursorArg::Since);
  EXPECT_EQ(mcp::findTool("wait_for_messages", false)->cursor, mcp::CursorArg::Cursor);
}

}  // namespace
