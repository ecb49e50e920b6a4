/*
 * Checks that cli::readLines and cli::readStdin read from temporary files, pipes, the null device
 * and a closed descriptor 0. The cases expect readLines to turn each CRLF into LF, trim white
 * space at both ends of the whole text while keeping blank lines inside it, and stop at the first
 * line over the limit. The readStdin tests put another descriptor on 0 with FdSwap and then clear
 * stdin's flags, so that tests run after them can still use stdin.
 */
#include "cli/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/fd_swap.h"

namespace {

using support::FdSwap;

// A temporary file holding content, positioned at its start.
struct TempInput {
  // std::tmpfile can return null, so the constructor and the destructor both check before they use
  // the file; closing the file in the destructor also deletes it.
  std::FILE* f = std::tmpfile();
  explicit TempInput(const std::string& content) {
    if (f == nullptr) return;
    if (!content.empty()) {
      // A short write fails the test but does not stop the constructor, so the stream is still
      // rewound.
      EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    }
    // The write leaves the position at the end, so without this rewind readLines would see an
    // empty file.
    std::rewind(f);
  }
  ~TempInput() {
    if (f != nullptr) std::fclose(f);
  }
  // A copy would share the FILE pointer, and both destructors would then close it.
  TempInput(const TempInput&) = delete;
  TempInput& operator=(const TempInput&) = delete;
};

// When no temporary file can be made, a marker string is returned, so the comparison fails with a
// visible value and readLines is never handed null.
std::string readFrom(const std::string& content) {
  TempInput in(content);
  EXPECT_NE(in.f, nullptr);
  if (in.f == nullptr) return "<no temporary file>";
  return cli::readLines(in.f);
}

TEST(Input, ReadLines) {
  // Big plus its "\n" is exactly 4 MiB, 4194304 bytes. One more byte, or a carriage return before
  // the newline, makes the line too long, and the cases expect reading to stop there and keep only
  // the lines before it.
  const std::string Big(4 * 1024 * 1024 - 1, 'a');  // the longest line that fits with its "\n"
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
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
    // The size check gives a short failure message, and the == check inside EXPECT_TRUE keeps
    // gtest from printing strings several megabytes long.
    EXPECT_EQ(got.size(), c.out.size());
    EXPECT_TRUE(got == c.out);
  }
}

TEST(Input, ReadLinesFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text = "first\r\nsecond";
  // The write end is closed before reading, so readLines reaches end of file after the text
  // instead of blocking.
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  std::FILE* in = fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(cli::readLines(in), "first\nsecond");
  std::fclose(in);
}

TEST(Input, ReadStdinSkipsTheNullDevice) {
  int null = open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  {
    FdSwap swap(null, 0);
    EXPECT_EQ(cli::readStdin(), "");
  }
  close(null);
  // readStdin leaves stdin at end of file, and clearerr resets that flag so later reads from stdin
  // are not cut short.
  std::clearerr(stdin);
}

TEST(Input, ReadStdinReadsAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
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

TEST(Input, ReadStdinWithAClosedStdin) {
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  // With descriptor 0 closed, readStdin is expected to return an empty string. The saved duplicate
  // lets the test put descriptor 0 back before it checks the result.
  close(0);
  std::string got = cli::readStdin();
  EXPECT_EQ(dup2(saved, 0), 0);
  close(saved);
  std::clearerr(stdin);
  EXPECT_EQ(got, "");
}

}  // namespace
