// How text from the service is made safe for a terminal.
#include <gtest/gtest.h>

#include <string>

#include "cli/output.h"

namespace {

// Each replaced sequence below becomes this three-byte UTF-8 encoding of the replacement
// character.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Every C0 and C1 control, DEL, bidi embedding, override and isolate, and each invalid byte
// becomes one R; tab and line feed stay. Each line feed gets two spaces after it, even the last.
// "\xC2\x7F" gives two R's: the lone lead byte is invalid and DEL is a control.
TEST(Shown, ReplacesControlsAndIndentsContinuations) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text is unchanged", "abc 中文 ✓ 😀 \xE2\x80\x8B", "abc 中文 ✓ 😀 \xE2\x80\x8B"},
      {"tab stays", "a\tb", "a\tb"},
      {"ESC, BEL, CR, NUL, DEL", std::string("\x1b[2J\a\r\0\x7f", 8), R + "[2J" + R + R + R + R},
      {"C1 controls as UTF-8",
       "\xC2\x80x\xC2\x9B"
       "1m\xC2\x9F",
       R + "x" + R + "1m" + R},
      {"just past C1 stays", "\xC2\xA0\xC2\x7F", "\xC2\xA0" + R + R},
      {"a line feed is followed by two spaces", "one\ntwo\n", "one\n  two\n  "},
      {"bidirectional embeddings, overrides and isolates", "a\u202Ab\u202Ec\u2066d\u2067e\u2069f",
       "a" + R + "b" + R + "c" + R + "d" + R + "e" + R + "f"},
      {"their neighbours stay", "\u2029\u202F\u2065\u206A\u200E\u200F",
       "\u2029\u202F\u2065\u206A\u200E\u200F"},
      {"invalid bytes",
       "a\x9b"
       "b\xff",
       "a" + R + "b" + R},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli::shown(c.in), c.want);
  }
}

}  // namespace
