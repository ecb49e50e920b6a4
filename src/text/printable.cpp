#include "text/printable.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "text/utf8.h"

namespace text {

namespace {

struct Range {
  char32_t first, last;
};

constexpr Range Printable[] = {
#include "printable_table.inc"
};

void appendHex(std::string* out, std::uint32_t v, int digits) {
  static constexpr char Hex[] = "0123456789abcdef";
  // Writes the lowest digits nibbles of v, most significant first; for v 0x7F and digits 2, shift
  // runs 4 then 0, giving "7f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(Hex[(v >> shift) & 0xFu]);
}

// The two-character escape of a control character, or nullptr when it has none.
const char* shortEscape(char32_t cp) {
  switch (cp) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

}  // namespace

bool isPrintable(char32_t cp) {
  if (cp == U' ') return true;
  // upper_bound returns the first range whose first exceeds cp, so the range before it is the only
  // one that can hold cp; this needs the table sorted by first.
  const Range* r = std::upper_bound(std::begin(Printable), std::end(Printable), cp,
                                    [](char32_t c, const Range& x) { return c < x.first; });
  if (r == std::begin(Printable)) return false;
  --r;
  return cp <= r->last;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = decodeNext(s, &i);
    // The length check separates an invalid byte, which decodes to U+FFFD over one byte, from a
    // real U+FFFD in the input, which spans three bytes and is handled as a printable code point.
    if (cp == Replacement && i - start == 1) {
      // A byte that is not part of valid UTF-8 is shown as itself, not as U+FFFD.
      out += "\\x";
      appendHex(&out, static_cast<unsigned char>(s[start]), 2);
    } else if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintable(cp)) {
      out.append(s.substr(start, i - start));
    } else if (const char* e = shortEscape(cp); e != nullptr) {
      out += e;
    } else if (cp < ' ' || cp == 0x7F) {
      out += "\\x";
      appendHex(&out, cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(&out, cp, 4);
    } else {
      out += "\\U";
      appendHex(&out, cp, 8);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace text
