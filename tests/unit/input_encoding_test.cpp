// Standard input that is not UTF-8: kept, converted from the console's input code page, or refused.
// Built into both unit binaries; the converter here stands in for the system's, so the rule itself
// runs on Linux and under Wine alike.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cli/input.h"

namespace {

// A code page 936 of two words: C4E3 is 你 and BAC3 is 好; any other byte does not read in it.
bool fakeConvert(unsigned cp, std::string_view in, std::string* out) {
  if (cp != 936) return false;
  std::string r;
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::string_view two = in.substr(i, 2);
    if (two == "\xC4\xE3") {
      r += "你";
    } else if (two == "\xBA\xC3") {
      r += "好";
    } else if (static_cast<unsigned char>(in[i]) < 0x80) {
      r += in[i];
      continue;
    } else {
      return false;
    }
    ++i;
  }
  *out = r;
  return true;
}

TEST(InputEncoding, TheRuleForBytesThatAreNotUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    os::InputEncoding enc;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"UTF-8 is kept whatever the code page", "你好 ok", {true, 936}, true, "你好 ok"},
      {"UTF-8 is kept without a console", "你好", {true, 0}, true, "你好"},
      {"not checked (POSIX): invalid bytes pass", "\xC4\xE3\xFF", {false, 0}, true, "\xC4\xE3\xFF"},
      {"converted from the console's code page", "\xC4\xE3\xBA\xC3\n", {true, 936}, true, "你好\n"},
      {"no code page (a file, no console): refused",
       "\xC4\xE3\xBA\xC3",
       {true, 0},
       false,
       "\xC4\xE3\xBA\xC3"},
      {"the console in UTF-8 reads no other bytes", "\xC4\xE3", {true, 65001}, false, "\xC4\xE3"},
      {"bytes that do not read in the code page either", "\xC4\xE3\xFF", {true, 936}, false, "\xC4\xE3\xFF"},
      {"a code page the converter does not know", "\xC4\xE3", {true, 1252}, false, "\xC4\xE3"},
      {"nothing at all", "", {true, 0}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.bytes;
    EXPECT_EQ(cli::inputAsUtf8(&bytes, c.enc, fakeConvert), c.ok);
    EXPECT_EQ(bytes, c.want);
  }
}

}  // namespace
