// UTF-8 turned into UTF-16 piece by piece, as the console's writer hands it to WriteConsoleW: a
// sequence cut between two writes, invalid bytes, and four-byte sequences as surrogate pairs. Run
// under Wine by the windows gate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/windows/wide.h"

namespace {

// What a Widener makes of the pieces, each piece's result followed by the rest.
std::wstring widenPieces(const std::vector<std::string>& pieces) {
  os::Widener w;
  std::wstring all;
  for (const std::string& p : pieces) all += w.take(p);
  return all + w.rest();
}

TEST(WindowsWidener, EveryCutOfValidTextGivesTheSameText) {
  // ASCII, two, three and four bytes (U+1F600, a surrogate pair), then U+10FFFF.
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z\xF4\x8F\xBF\xBF";
  const std::wstring want = L"a\u00E9\u4E2D\xD83D\xDE00z\xDBFF\xDFFF";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= text.size(); ++cut2) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " and " + std::to_string(cut2));
      EXPECT_EQ(widenPieces({text.substr(0, cut), text.substr(cut, cut2 - cut), text.substr(cut2)}), want);
    }
  }
}

TEST(WindowsWidener, ByteByByteNothingIsShownBeforeItsSequenceIsWhole) {
  os::Widener w;
  EXPECT_EQ(w.take("\xF0"), L"");
  EXPECT_EQ(w.take("\x9F"), L"");
  EXPECT_EQ(w.take("\x98"), L"");
  EXPECT_EQ(w.take("\x80"), L"\xD83D\xDE00");
  EXPECT_EQ(w.take("\xE4\xB8"), L"");
  EXPECT_EQ(w.take("\xAD\xE6"), L"\u4E2D");
  EXPECT_EQ(w.take("\x96\x87!"), L"\u6587!");
  EXPECT_EQ(w.rest(), L"");
}

TEST(WindowsWidener, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::wstring want;
  };
  const std::vector<Case> cases = {
      {"an FF byte",
       {"a\xFF"
        "b"},
       L"a\uFFFD"
       L"b"},
      {"a lone continuation", {"\x80x"}, L"\uFFFDx"},
      {"a cut sequence at the end", {"a\xE4\xB8"}, L"a\uFFFD\uFFFD"},
      {"a cut sequence, then ASCII in the same piece", {"\xE4\xB8z"}, L"\uFFFD\uFFFDz"},
      {"a lead held, then ASCII", {"\xE4", "z"}, L"\uFFFDz"},
      {"a lead held, then another lead", {"\xC3", "\xC3\xA9"}, L"\uFFFD\u00E9"},
      {"a four-byte lead held, then a three-byte character",
       {"\xF0\x9F", "\xE4\xB8\xAD"},
       L"\uFFFD\uFFFD\u4E2D"},
      {"an invalid byte is not held", {"\xC0", "\xAF"}, L"\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(widenPieces(c.pieces), c.want);
  }
}

TEST(WindowsWidener, AnInvalidByteIsShownAtOnce) {
  os::Widener w;
  EXPECT_EQ(w.take("\xFF"), L"\uFFFD");
  EXPECT_EQ(w.take("\xF4\x90"), L"\uFFFD\uFFFD");  // above U+10FFFF: nothing can complete it
  EXPECT_EQ(w.rest(), L"");
}

}  // namespace
