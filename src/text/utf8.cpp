#include "text/utf8.h"

namespace text {

namespace {

// The number of continuation bytes a lead byte announces, and the smallest code point that
// sequence length may encode (anything below is an overlong form); 0 continuation bytes with a
// zero minimum marks a byte that cannot start a sequence.
struct Lead {
  int extra;
  char32_t value;
  char32_t min;
};

Lead classify(unsigned char b) {
  if (b < 0x80) return {0, b, 0};
  if (b >= 0xC2 && b <= 0xDF) return {1, static_cast<char32_t>(b & 0x1Fu), 0x80};
  if (b >= 0xE0 && b <= 0xEF) return {2, static_cast<char32_t>(b & 0x0Fu), 0x800};
  if (b >= 0xF0 && b <= 0xF4) return {3, static_cast<char32_t>(b & 0x07u), 0x10000};
  return {-1, 0, 0};
}

// Whether c may follow the lead byte b as its first continuation: after E0, ED, F0 and F4 only a
// narrower range than 80..BF, the rest being overlong forms, surrogates or above U+10FFFF.
bool fitsAfterLead(unsigned char b, unsigned char c) {
  if ((c & 0xC0u) != 0x80u) return false;
  switch (b) {
    case 0xE0:
      return c >= 0xA0;
    case 0xED:
      return c <= 0x9F;
    case 0xF0:
      return c >= 0x90;
    case 0xF4:
      return c <= 0x8F;
    default:
      return true;
  }
}

}  // namespace

std::size_t unfinishedTail(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0u) == 0x80u) continue;  // a continuation byte: its lead is further back
    Lead lead = classify(b);
    if (lead.extra < static_cast<int>(back)) return 0;  // complete, or no lead at all
    if (back >= 2 && !fitsAfterLead(b, static_cast<unsigned char>(s[s.size() - back + 1]))) return 0;
    return back;
  }
  return 0;
}

char32_t decodeNext(std::string_view s, std::size_t* i) {
  std::size_t at = *i;
  if (at >= s.size()) return Replacement;
  Lead lead = classify(static_cast<unsigned char>(s[at]));
  if (lead.extra == 0) {
    *i = at + 1;
    return lead.value;
  }
  *i = at + 1;
  if (lead.extra < 0) return Replacement;
  std::size_t n = static_cast<std::size_t>(lead.extra);
  if (s.size() - at - 1 < n) return Replacement;
  char32_t cp = lead.value;
  for (std::size_t k = 1; k <= n; ++k) {
    unsigned char c = static_cast<unsigned char>(s[at + k]);
    if ((c & 0xC0u) != 0x80u) return Replacement;
    cp = (cp << 6) | static_cast<char32_t>(c & 0x3Fu);
  }
  if (cp < lead.min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Replacement;
  *i = at + 1 + n;
  return cp;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    // An invalid sequence decodes as U+FFFD of one byte; U+FFFD itself takes three.
    if (decodeNext(s, &i) == Replacement && i - at == 1) return false;
  }
  return true;
}

void appendUtf8(std::string* out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = Replacement;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0u | (cp >> 6)));
    out->push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0u | (cp >> 12)));
    out->push_back(static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu)));
    out->push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
  } else {
    out->push_back(static_cast<char>(0xF0u | (cp >> 18)));
    out->push_back(static_cast<char>(0x80u | ((cp >> 12) & 0x3Fu)));
    out->push_back(static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu)));
    out->push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
  }
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trim(std::string_view s) {
  std::size_t i = 0;
  std::size_t begin = s.size();
  std::size_t end = 0;
  // A decoded U+FFFD from an invalid byte is not white space, so invalid bytes stay put.
  while (i < s.size()) {
    std::size_t at = i;
    char32_t cp = decodeNext(s, &i);
    if (!isSpace(cp)) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  if (begin >= end) return std::string();
  return std::string(s.substr(begin, end - begin));
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    decodeNext(s, &i);
    ++n;
  }
  return n;
}

std::string padRight(std::string_view s, std::size_t width) {
  std::string out(s);
  std::size_t n = codePoints(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string firstCodePoints(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) decodeNext(s, &i);
  return std::string(s.substr(0, i));
}

}  // namespace text
