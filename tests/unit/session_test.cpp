/*
 * Tests the command-line session helpers with input tables: picking the first argument that is not
 * blank after trimming, joining arguments into message text, stripping a leading '@' from a target
 * name, the marker shown for bot users, and the exit taken when no login token is held. The tables
 * show that trimming covers Unicode spaces such as U+3000, U+00A0 and U+2029. U+200B and U+FEFF
 * count as content.
 */
#include "cli/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(Session, FirstNonEmpty) {
  struct Case {
    std::vector<std::string_view> items;  // at most two
    const char* out;
  };
  const Case cases[] = {
      {{}, ""},
      {{"", " \t\n"}, ""},
      {{"  ", "x "}, "x"},
      {{" a ", "b"}, "a"},
      {{"\u3000", "\u00a0y\u2029"}, "y"},
      {{"\u200b", "x"}, "\u200b"},
      {{"\ufeff"}, "\ufeff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::string got;
    // The switch turns the case's item count into a braced list of that size. The result is the
    // first item that is not blank, trimmed, e.g. {"  ", "x "} gives "x".
    switch (c.items.size()) {
      case 0:
        got = cli::firstNonEmpty({});
        break;
      case 1:
        got = cli::firstNonEmpty({c.items[0]});
        break;
      default:
        got = cli::firstNonEmpty({c.items[0], c.items[1]});
        break;
    }
    EXPECT_EQ(got, c.out);
  }
}

// Arguments from index first on are joined with single spaces, and only the ends of the joined
// text are trimmed. So {" a ", " b "} gives "a   b", {"", "x", ""} gives "x", and inner newlines
// survive. A first at or past the end gives "".
TEST(Session, JoinedText) {
  struct Case {
    cli::Args args;
    std::size_t first;
    const char* out;
  };
  const Case cases[] = {
      {{}, 0, ""},
      {{"a", "b"}, 0, "a b"},
      {{" a ", " b "}, 0, "a   b"},
      {{"", ""}, 0, ""},
      {{"", "x", ""}, 0, "x"},
      {{"bob", "hello", "world"}, 1, "hello world"},
      {{"bob"}, 1, ""},
      {{"bob"}, 5, ""},
      {{"\u3000你好\u3000"}, 0, "你好"},
      {{"line\n", "\nnext"}, 0, "line\n \nnext"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(cli::joinedText(c.args, c.first), c.out);
  }
}

// Exactly one leading '@' is removed and nothing is trimmed, so "@@alice" keeps one '@' and " @a"
// is unchanged.
TEST(Session, TargetName) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"@alice", "alice"}, {"alice", "alice"}, {"@@alice", "@alice"}, {"@", ""}, {"", ""},
                        {"a@b", "a@b"},      {" @a", " @a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(steps::targetName(c.in), c.out);
  }
}

// Only a JSON boolean true gets the marker; the string "true", the number 1 and an array holding
// true all give "". The size pins the bytes: a space, two brackets and three 3-byte CJK characters
// make 12.
TEST(Session, BotMarker) {
  EXPECT_STREQ(cli::botMarker(json::Value(true)), " [机器人]");
  EXPECT_EQ(std::string(cli::botMarker(json::Value(true))).size(), 12u);
  const json::Value others[] = {json::Value(false), json::Value(), json::Value("true"), json::Value(1.0),
                                json::Value::array({true})};
  for (const json::Value& v : others) {
    SCOPED_TRACE(v.dump());
    EXPECT_STREQ(cli::botMarker(v), "");
  }
}

// The threadsafe death-test style runs each child in a fresh run of the test binary. The pattern
// is anchored to the whole stderr text. The lambda shows that with a token requireLogin returns
// silently, since the exit is its own 7 with empty output.
TEST(SessionDeathTest, RequireLogin) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(cli::requireLogin(""), testing::ExitedWithCode(1),
              "^✗ 还没登录。先跑：quilbo-bot login --user 名字 --pass 密码\n  （第一次用先 register，见 "
              "quilbo-bot help）\n$");
  auto loggedIn = [] {
    cli::requireLogin("token");
    std::exit(7);
  };
  EXPECT_EXIT(loggedIn(), testing::ExitedWithCode(7), "^$");
}

}  // namespace
