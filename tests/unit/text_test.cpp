/*
 * Table-driven tests of the text helpers: UTF-8 decoding, spotting an unfinished sequence at the
 * end of a buffer, encoding, Unicode white space, trimming, counting and cutting by code point,
 * simple case folding, quoting for display, and reading 64-bit integers. Each test walks a table
 * of cases under SCOPED_TRACE, so a failure names the case it came from. Decoding is driven
 * through decodeAll, which calls decodeNext until the input is used up. The tables show the shared
 * rule: every byte that cannot start or continue a valid sequence becomes its own Replacement, and
 * the rest of the input is still decoded.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "text/casefold.h"
#include "text/integer.h"
#include "text/printable.h"
#include "text/utf8.h"

namespace {

// Collects every code point decodeNext yields, moving through the input with the cursor that
// decodeNext advances itself.
std::vector<char32_t> decodeAll(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t before = i;
    out.push_back(text::decodeNext(s, &i));
    // Checks that each call consumes at least one byte, the rule the loop relies on to reach the
    // end of the input.
    EXPECT_GT(i, before);
  }
  return out;
}

}  // namespace

TEST(Utf8, DecodesValidAndRejectsInvalidSequences) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<char32_t> want;
  };
  const char32_t R = text::Replacement;
  // Invalid input gives one R per byte, not one per broken sequence. For example
  // "\xF4\x90\x80\x80" gives four: F4 followed by 90 would exceed U+10FFFF, so F4 is rejected
  // alone and the three continuation bytes that follow are each rejected as strays.
  const std::vector<Case> cases = {
      {"ascii", "aZ~", {'a', 'Z', '~'}},
      {"two bytes", "\xC3\xA9", {0xE9}},
      {"three bytes", "\xE4\xB8\xAD", {0x4E2D}},
      {"four bytes", "\xF0\x9F\x98\x80", {0x1F600}},
      {"highest", "\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
      {"F5 lead", "\xF5\x80\x80\x80", {R, R, R, R}},
      {"overlong slash", "\xC0\xAF", {R, R}},
      {"overlong C1", "\xC1\xBF", {R, R}},
      {"overlong three", "\xE0\x80\xAF", {R, R, R}},
      {"overlong four", "\xF0\x8F\xBF\xBF", {R, R, R, R}},
      {"surrogate D800", "\xED\xA0\x80", {R, R, R}},
      {"surrogate DFFF", "\xED\xBF\xBF", {R, R, R}},
      {"just below surrogates", "\xED\x9F\xBF", {0xD7FF}},
      {"lone continuation", "\x80x", {R, 'x'}},
      {"truncated at end", "a\xE4\xB8", {'a', R, R}},
      {"cut by ascii", "\xE4\xB8z", {R, R, 'z'}},
      {"FF byte", "\xFF", {R}},
      {"real U+FFFD", "\xEF\xBF\xBD", {R}},
      {"nul", std::string("\0", 1), {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeAll(c.in), c.want);
  }
}

// unfinishedTail gives how many bytes at the end could still grow into a valid sequence once more
// bytes arrive. It gives 0 when the end is whole or when no later byte could complete it. For
// example "\xE0\xA0" gives 2, but "\xE0\x80" gives 0, because any sequence starting E0 80 is an
// overlong form.
TEST(Utf8, UnfinishedTailIsTheStartOfASequenceCutShort) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t want;
  };
  // The last case ends with four continuation bytes, so no lead byte lies close enough to the end
  // to begin an unfinished sequence, and the answer is 0.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"ascii", "ab", 0},
      {"whole three bytes", "a\xE4\xB8\xAD", 0},
      {"whole four bytes", "\xF0\x9F\x98\x80", 0},
      {"two-byte lead alone", "a\xC3", 1},
      {"three-byte lead alone", "\xE4", 1},
      {"three bytes, two there", "a\xE4\xB8", 2},
      {"four bytes, one there", "\xF0", 1},
      {"four bytes, two there", "\xF0\x9F", 2},
      {"four bytes, three there", "x\xF0\x9F\x98", 3},
      {"after a whole one", "\xE4\xB8\xAD\xE6", 1},
      {"E0 then the start of an overlong form", "\xE0\x80", 0},
      {"E0 then A0", "\xE0\xA0", 2},
      {"ED then a surrogate's second byte", "\xED\xA0", 0},
      {"F0 then the start of an overlong form", "\xF0\x8F", 0},
      {"F4 then above U+10FFFF", "\xF4\x90", 0},
      {"F4 then 8F", "\xF4\x8F\xBF", 3},
      {"no lead", "\xC0", 0},
      {"F5 lead", "\xF5", 0},
      {"FF byte", "\xFF", 0},
      {"stray continuations", "a\x80\x80", 0},
      {"continuations past a two-byte sequence", "\xC3\xA9\x80", 0},
      {"four continuations: no lead within reach", "\xF0\x9F\x98\x80\x80", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::unfinishedTail(c.in), c.want);
  }
}

// Reading at the end gives Replacement and leaves the cursor where it is, so callers must bound
// their loop by size as decodeAll does.
TEST(Utf8, DecodePastEndGivesReplacementWithoutMoving) {
  std::size_t i = 3;
  EXPECT_EQ(text::decodeNext("abc", &i), text::Replacement);
  EXPECT_EQ(i, 3u);
}

// Each pair of neighbouring values, 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and 0x10000, crosses a
// change in encoded length. Surrogates and values above 0x10FFFF are written as the three bytes of
// U+FFFD.
TEST(Utf8, AppendEncodesAndReplacesImpossibleCodePoints) {
  struct Case {
    char32_t cp;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    // Starting with "x" checks that appendUtf8 appends to what is already there rather than
    // overwriting it.
    std::string out = "x";
    text::appendUtf8(&out, c.cp);
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(Utf8, SpaceIsTheUnicodeWhiteSpaceList) {
  const std::vector<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                                        0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Format characters such as the zero-width space, the byte-order mark and U+180E are listed
  // here, among the code points that must not count as space.
  const std::vector<char32_t> others = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,
                                        0x86,   0x9F,   0x1FFF, 0x200B, 0x200C, 0x200D,
                                        0x2027, 0x202A, 0x2060, 0x180E, 0xFEFF, 0xFFFD};
  for (char32_t cp : spaces) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_TRUE(text::isSpace(cp));
  }
  for (char32_t cp : others) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_FALSE(text::isSpace(cp));
  }
}

// trim drops only leading and trailing code points that isSpace accepts. Invalid bytes are kept
// byte for byte, and trimming stops at them: in " \xFF x \xE3\x80 " the cut "\xE3\x80" ends the
// kept text, while the outer ASCII spaces go.
TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"only spaces", " \t\r\n\v\f", ""},
      {"ascii both sides", "  hi there \n", "hi there"},
      {"ideographic space", "\xE3\x80\x80你好\xE3\x80\x80", "你好"},
      {"nbsp and nel", "\xC2\xA0\xC2\x85x\xC2\xA0", "x"},
      {"line separator", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"zero-width space kept", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"byte-order mark kept", "\xEF\xBB\xBFx ", "\xEF\xBB\xBFx"},
      {"inner space kept", " a \xE3\x80\x80 b ", "a \xE3\x80\x80 b"},
      {"invalid bytes kept", " \xFF x \xE3\x80 ", "\xFF x \xE3\x80"},
      {"lone invalid byte", "\x80", "\x80"},
      {"encoded space not split", "\xE3\x80\x80", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::trim(c.in), c.want);
  }
}

TEST(Utf8, CountsPadsAndCutsByCodePoint) {
  EXPECT_EQ(text::codePoints(""), 0u);
  EXPECT_EQ(text::codePoints("abc"), 3u);
  EXPECT_EQ(text::codePoints("机器人"), 3u);
  // Each invalid or stray byte counts as one: a, FF, E4 and B8 make 4.
  EXPECT_EQ(text::codePoints("a\xFF\xE4\xB8"), 4u);
  EXPECT_EQ(text::codePoints("\xF0\x9F\x98\x80"), 1u);

  // Padding is measured in code points, so three Chinese characters padded to width 5 get two
  // spaces. Text already as wide as the width, or wider, comes back unchanged and is never
  // shortened.
  EXPECT_EQ(text::padRight("bob", 6), "bob   ");
  EXPECT_EQ(text::padRight("机器人", 5), "机器人  ");
  EXPECT_EQ(text::padRight("toolongname", 4), "toolongname");
  EXPECT_EQ(text::padRight("abcd", 4), "abcd");
  EXPECT_EQ(text::padRight("", 2), "  ");

  EXPECT_EQ(text::firstCodePoints("机器人", 2), "机器");
  EXPECT_EQ(text::firstCodePoints("abc", 0), "");
  EXPECT_EQ(text::firstCodePoints("abc", 10), "abc");
  // firstCodePoints cuts only between code points, and an invalid byte counts as one, so taking
  // one code point from "\xFF\xE4\xB8\xAD" keeps only FF.
  EXPECT_EQ(text::firstCodePoints("\xFF\xE4\xB8\xAD", 1), "\xFF");
  EXPECT_EQ(text::firstCodePoints("a\xF0\x9F\x98\x80z", 2), "a\xF0\x9F\x98\x80");
}

TEST(CaseFold, FoldsSimpleCases) {
  struct Case {
    char32_t in;
    char32_t want;
  };
  // Simple folding maps one code point to one. Here 0x0130 stays as it is, and both the final and
  // the capital sigma fold to 0x03C3.
  const std::vector<Case> cases = {
      {'A', 'a'},         {'z', 'z'},       {'0', '0'},       {0x212A, 'k'},    {0x03A3, 0x03C3},
      {0x03C2, 0x03C3},   {0x03C3, 0x03C3}, {0x00C9, 0x00E9}, {0x0130, 0x0130}, {0x1E9E, 0x00DF},
      {0x10400, 0x10428}, {0x4E2D, 0x4E2D}, {0xFF21, 0xFF41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.in));
    EXPECT_EQ(text::foldCase(c.in), c.want);
  }
}

TEST(CaseFold, EqualFoldComparesFoldedCodePoints) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  // Invalid bytes all decode to Replacement, so "\xFF" matches "\xFE" and also matches a real
  // U+FFFD. Since one code point folds to one, "straße" cannot match "STRASSE", whose lengths in
  // code points differ.
  const std::vector<Case> cases = {
      {"alice", "Alice", true},
      {"ALICE", "alice", true},
      {"k", "\xE2\x84\xAA", true},
      {"K", "\xE2\x84\xAA", true},
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"Σ", "σ", true},
      {"", "", true},
      {"alice", "alic", false},
      {"alice", "alicex", false},
      {"bob", "bab", false},
      {"straße", "STRASSE", false},
      {"\xFF", "\xFE", true},
      {"\xFF", "\xEF\xBF\xBD", true},
      {"机器人", "机器人", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(text::equalFold(c.a, c.b), c.want);
    EXPECT_EQ(text::equalFold(c.b, c.a), c.want);
  }
}

// The one integer reader of the client (since values, cursors, num of a string) and the server
// (since, the port, user ids).
TEST(Printable, Quote) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"abc 1", "\"abc 1\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"'", "\"'\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"\x7f", "\"\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"\xe4\xb8", "\"\\xe4\\xb8\""},
      {"\xc0\x80", "\"\\xc0\\x80\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"中文，你好", "\"中文，你好\""},
      {"é\u0301", "\"é\u0301\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\u0085", "\"\\u0085\""},
      {"\u00a0", "\"\\u00a0\""},
      {"\u00ad", "\"\\u00ad\""},
      {"\u2028", "\"\\u2028\""},
      {"\u3000", "\"\\u3000\""},
      {"\u200b", "\"\\u200b\""},
      {"\ufeff", "\"\\ufeff\""},
      {"\ue000", "\"\\ue000\""},
      {"\uffff", "\"\\uffff\""},
      {"\U000E0001", "\"\\U000e0001\""},
      {"\U0010FFFF", "\"\\U0010ffff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(text::quote(c.in), c.out);
  }
}

TEST(Integer, OneSignThenDigitsWithinInt64) {
  using text::IntRead;
  struct Case {
    std::string text;
    IntRead want;
    std::int64_t value;
  };
  // Only one optional sign followed by ASCII digits is accepted, with leading zeros allowed.
  // OutOfRange is given only to well-formed text past the int64 range: "99999999999999999999x" is
  // Invalid, not out of range.
  const Case cases[] = {
      {"0", IntRead::Ok, 0},
      {"5", IntRead::Ok, 5},
      {"+5", IntRead::Ok, 5},
      {"-5", IntRead::Ok, -5},
      {"-0", IntRead::Ok, 0},
      {"007", IntRead::Ok, 7},
      {"1764300000", IntRead::Ok, 1764300000},
      {"9223372036854775807", IntRead::Ok, INT64_MAX},
      {"+9223372036854775807", IntRead::Ok, INT64_MAX},
      {"-9223372036854775808", IntRead::Ok, INT64_MIN},
      {"9223372036854775808", IntRead::OutOfRange, 0},
      {"-9223372036854775809", IntRead::OutOfRange, 0},
      {"+99999999999999999999", IntRead::OutOfRange, 0},
      {"99999999999999999999x", IntRead::Invalid, 0},
      {"+-5", IntRead::Invalid, 0},
      {"-+5", IntRead::Invalid, 0},
      {"++5", IntRead::Invalid, 0},
      {"--5", IntRead::Invalid, 0},
      {"", IntRead::Invalid, 0},
      {"+", IntRead::Invalid, 0},
      {"-", IntRead::Invalid, 0},
      {" 5", IntRead::Invalid, 0},
      {"5 ", IntRead::Invalid, 0},
      {"+ 5", IntRead::Invalid, 0},
      {"5s", IntRead::Invalid, 0},
      {"1.5", IntRead::Invalid, 0},
      {"1e3", IntRead::Invalid, 0},
      {"0x10", IntRead::Invalid, 0},
      {"\xd9\xa5", IntRead::Invalid, 0},  // an Arabic-Indic five
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    // The -1 sentinel shows whether either reader wrote to got on a failed read.
    std::int64_t got = -1;
    EXPECT_EQ(text::readInt64(c.text, &got), c.want);
    // parseInt64 is the yes-or-no form of readInt64 and must agree with it on every case.
    EXPECT_EQ(text::parseInt64(c.text, &got), c.want == IntRead::Ok);
    EXPECT_EQ(got, c.want == IntRead::Ok ? c.value : -1);  // untouched unless Ok
  }
}
