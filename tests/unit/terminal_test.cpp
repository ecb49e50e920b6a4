/*
 * Tests the terminal helpers: reading a whole stream into trimmed text, reading standard input,
 * the argument helpers, the bot marker, pretty JSON output and the failing exits. Input comes from
 * temporary files and pipes. Standard input and output are redirected with FdSwap, which puts
 * another descriptor over 0 or 1 for one block. stdin's stdio flags are cleared afterwards, so an
 * end-of-file state set here does not carry into later tests.
 */
#include "cli/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A temporary file holding content, positioned at its start.
struct TempInput {
  // Created before the constructor body runs. A null f is left for readFrom to report instead of
  // failing here.
  std::FILE* f = std::tmpfile();
  explicit TempInput(const std::string& content) {
    if (f == nullptr) return;
    if (!content.empty()) {
      EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    }
    // Moves the position back to the start so readLines sees the content just written.
    std::rewind(f);
  }
  ~TempInput() {
    // A tmpfile is removed when it is closed.
    if (f != nullptr) std::fclose(f);
  }
  // Copying is deleted so the FILE is closed exactly once.
  TempInput(const TempInput&) = delete;
  TempInput& operator=(const TempInput&) = delete;
};

std::string readFrom(const std::string& content) {
  TempInput in(content);
  EXPECT_NE(in.f, nullptr);
  // Returns a marker text so the comparison fails visibly instead of reading through a null FILE.
  if (in.f == nullptr) return "<no temporary file>";
  return cli::readLines(in.f);
}

// Puts fd over target for the lifetime of the object, and then puts the original back.
class FdSwap {
 public:
  // saved_ holds a duplicate of the original target so the destructor can restore it. dup2 then
  // makes target refer to fd's file, closing what target held.
  FdSwap(int fd, int target) : target_(target), saved_(dup(target)) {
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(dup2(fd, target), target);
  }
  // Restores the target before closing the saved copy; closing first would lose the original
  // descriptor.
  ~FdSwap() {
    EXPECT_EQ(dup2(saved_, target_), target_);
    close(saved_);
  }
  FdSwap(const FdSwap&) = delete;
  FdSwap& operator=(const FdSwap&) = delete;

 private:
  int target_;
  int saved_;
};

TEST(Terminal, ReadLines) {
  const std::string Big(4 * 1024 * 1024 - 1, 'a');  // the longest line that fits with its "\n"
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Exactly one \r before a line break is dropped. Blank lines and spaces at the two ends of the
  // whole text are trimmed, and inner blank lines kept. A line counts with its ending toward the 4
  // MiB limit, so Big + "a" is refused even without a newline. The first line over the limit ends
  // the reading, leaving only the lines before it.
  const Case cases[] = {
      {"empty", "", ""},
      {"one line", "hello\n", "hello"},
      {"crlf without a final newline", "line one\r\nline two", "line one\nline two"},
      {"final carriage return", "a\r\nb\r", "a\nb"},
      {"only one carriage return dropped", "a\r\r\nb", "a\r\nb"},
      {"inner carriage return kept", "a\rb\n", "a\rb"},
      {"blank lines only", "\n\n \r\n\t\n", ""},
      {"lone carriage return", "\r", ""},
      {"inner blank lines kept", "  a\n\n\nb  \n\n", "a\n\n\nb"},
      {"unicode space trimmed", "\u3000你好\u00a0\n", "你好"},
      {"zero width space kept", "\u200bx\n", "\u200bx"},
      {"nul bytes kept", std::string("a\0b\n", 4), std::string("a\0b", 3)},
      {"longest line", "x\n" + Big + "\ny\n", "x\n" + Big + "\ny"},
      {"longest line at the end", "x\n" + Big, "x\n" + Big},
      {"line over the limit ends the reading", "x\n" + Big + "a\ny\n", "x"},
      {"limit counts the carriage return", "x\n" + Big + "\r\ny\n", "x"},
      {"over the limit at the end", "x\n" + Big + "a", "x"},
      {"far over the limit", "x\r\n" + Big + Big + Big + "\nz", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = readFrom(c.in);
    // Sizes are compared first and the strings only with ==, so a mismatch on megabyte-long values
    // reports the sizes without printing both strings.
    EXPECT_EQ(got.size(), c.out.size());
    EXPECT_TRUE(got == c.out);
  }
}

// A pipe gives a stream that cannot be rewound. The write end is closed before reading so
// readLines meets end of file after the text.
TEST(Terminal, ReadLinesFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text = "first\r\nsecond";
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  std::FILE* in = fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(cli::readLines(in), "first\nsecond");
  std::fclose(in);
}

TEST(Terminal, ReadStdinSkipsTheNullDevice) {
  // With the null device as descriptor 0, readStdin is expected to return "".
  int null = open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  {
    FdSwap swap(null, 0);
    EXPECT_EQ(cli::readStdin(), "");
  }
  close(null);
  // Resets stdin's end-of-file and error flags, which the read may have set, once descriptor 0 is
  // the original again.
  std::clearerr(stdin);
}

TEST(Terminal, ReadStdinReadsAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Blank lines and spaces at both ends are trimmed and the \r dropped, leaving "piped text".
  const std::string text = "\n  piped text\r\n\n";
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  {
    FdSwap swap(fds[0], 0);
    EXPECT_EQ(cli::readStdin(), "piped text");
  }
  close(fds[0]);
  std::clearerr(stdin);
}

TEST(Terminal, ReadStdinWithAClosedStdin) {
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  // With descriptor 0 closed, readStdin has nothing to read. The original comes back through the
  // saved duplicate before the result is checked.
  close(0);
  std::string got = cli::readStdin();
  EXPECT_EQ(dup2(saved, 0), 0);
  close(saved);
  std::clearerr(stdin);
  EXPECT_EQ(got, "");
}

// The same table as the session test, here against the terminal header's function.
TEST(Terminal, FirstNonEmpty) {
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

TEST(Terminal, JoinedText) {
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

// The same cases as the session test, with targetName reached through cli.
TEST(Terminal, TargetName) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"@alice", "alice"}, {"alice", "alice"}, {"@@alice", "@alice"}, {"@", ""}, {"", ""},
                        {"a@b", "a@b"},      {" @a", " @a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cli::targetName(c.in), c.out);
  }
}

// The same cases as the session test, built from client::Value.
TEST(Terminal, BotMarker) {
  EXPECT_STREQ(cli::botMarker(client::Value(true)), " [机器人]");
  EXPECT_EQ(std::string(cli::botMarker(client::Value(true))).size(), 12u);
  const client::Value others[] = {client::Value(false), client::Value(), client::Value("true"),
                                  client::Value(1.0), client::Value::array({true})};
  for (const client::Value& v : others) {
    SCOPED_TRACE(v.dump());
    EXPECT_STREQ(cli::botMarker(v), "");
  }
}

// stdout is flushed before the swap so earlier buffered output stays out of the file. It is
// flushed again inside the block so emitJSON's output reaches the file before descriptor 1 is
// restored. The expected text shows two-space indent, sorted keys, 2.0 written as 2, UTF-8 kept
// unescaped, and a newline after each value.
TEST(Terminal, EmitJSON) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  client::Value v = client::Value::object();
  v["name"] = "小助手";
  v["n"] = 2.0;
  std::fflush(stdout);
  {
    FdSwap swap(fileno(out), 1);
    cli::emitJSON(v);
    cli::emitJSON(client::Value::array());
    std::fflush(stdout);
  }
  std::rewind(out);
  char buf[256];
  // The buffer is larger than the expected output, so one fread takes all of it.
  std::size_t n = std::fread(buf, 1, sizeof buf, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n), "{\n  \"n\": 2,\n  \"name\": \"小助手\"\n}\n[]\n");
}

TEST(TerminalDeathTest, FailfAndRequireLogin) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // failf formats like printf, prefixes "✗ ", adds a newline and exits with 1.
  EXPECT_EXIT(cli::failf("%s %d", "bad", 3), testing::ExitedWithCode(1), "^✗ bad 3\n$");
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
