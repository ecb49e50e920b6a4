#include "json/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <system_error>

#include "text/integer.h"
#include "text/utf8.h"

namespace json {

namespace {

// 2^63 as a double: the first value past the int64 range, and exactly representable.
constexpr double Int64Bound = 9223372036854775808.0;

void appendHex4(std::string* out, unsigned v) {
  static const char digits[] = "0123456789abcdef";
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(digits[(v >> shift) & 0xFu]);
}

// The bytes written as they are: printable ASCII other than the escaped five.
constexpr std::array<bool, 256> PlainAscii = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Copies runs of bytes that need no escape in one append each: the per-byte work is only the test.
void writeString(std::string* out, std::string_view s) {
  out->push_back('"');
  std::size_t i = 0, run = 0;  // s[run, i) is still to be copied as it is
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (PlainAscii[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t at = i;
      char32_t cp = text::decodeNext(s, &i);
      bool invalid = cp == text::Replacement && i - at == 1;
      if (!invalid && cp != 0x2028 && cp != 0x2029) continue;
      out->append(s.data() + run, at - run);
      if (invalid) {
        out->append("\\ufffd");
      } else {
        appendHex4(out, static_cast<unsigned>(cp));
      }
      run = i;
      continue;
    }
    out->append(s.data() + run, i - run);
    ++i;
    run = i;
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      default:
        // <, >, & and the other control characters.
        appendHex4(out, c);
    }
  }
  out->append(s.data() + run, i - run);
  out->push_back('"');
}

template <typename Int>
std::string intText(Int n) {
  char buf[32];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

// Shortest round-trip digits of a finite d, laid out by hand: the standard fixed format prints
// the exact binary value of large or tiny doubles instead of the shortest digits padded with zeros.
std::string shortest(double d, bool scientific) {
  char buf[64];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view ex = sci.substr(e + 1);
  bool negExp = !ex.empty() && ex[0] == '-';
  if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp);
  if (negExp) exp = -exp;
  if (scientific) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1, std::string::npos);
    out.append(exp < 0 ? "e-" : "e+").append(std::to_string(exp < 0 ? -exp : exp));
    return out;
  }
  // Digits before the decimal point.
  long point = static_cast<long>(exp) + 1;
  long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (point >= n) {
    out.append(digits).append(static_cast<std::size_t>(point - n), '0');
  } else {
    std::size_t p = static_cast<std::size_t>(point);
    out.append(digits, 0, p).append(".").append(digits, p, std::string::npos);
  }
  return out;
}

// Where a writer puts its text: a string, drained into a stream's writer whenever it passes Chunk
// bytes, so that writing a large value to a stream never holds the whole text in memory.
struct Sink {
  std::string* out;
  const ChunkWriter* write = nullptr;
  bool failed = false;
};

constexpr std::size_t Chunk = 1 << 16;

void drain(Sink* s) {
  if (s->out->empty()) return;
  if (!s->failed && !(*s->write)(*s->out)) s->failed = true;
  s->out->clear();
}

void maybeDrain(Sink* s) {
  if (s->write != nullptr && s->out->size() >= Chunk) drain(s);
}

// Integral values, the common case (times, counts), skip the general layout of formatNumber;
// below 2^53 the integer's decimal digits are exactly its shortest form.
void appendNumber(std::string* out, double d) {
  if (d == std::trunc(d) && std::fabs(d) < 9e15 && (d != 0 || !std::signbit(d))) {
    char buf[24];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
    out->append(buf, r.ptr);
    return;
  }
  out->append(formatNumber(d));
}

void writeValue(Sink* s, const Value& v, bool indent, std::size_t level);

void newline(std::string* out, std::size_t level) {
  out->push_back('\n');
  out->append(level * 2, ' ');
}

void writeObject(Sink* s, const Value::object_t& o, bool indent, std::size_t level) {
  std::string* out = s->out;
  if (o.empty()) {
    out->append("{}");
    return;
  }
  out->push_back('{');
  bool first = true;
  for (const auto& [key, val] : o) {
    if (!first) out->push_back(',');
    first = false;
    if (indent) newline(out, level + 1);
    writeString(out, key);
    out->append(indent ? ": " : ":");
    writeValue(s, val, indent, level + 1);
    maybeDrain(s);
  }
  if (indent) newline(out, level);
  out->push_back('}');
}

void writeArray(Sink* s, const Value::array_t& a, bool indent, std::size_t level) {
  std::string* out = s->out;
  if (a.empty()) {
    out->append("[]");
    return;
  }
  out->push_back('[');
  bool first = true;
  for (const Value& val : a) {
    if (!first) out->push_back(',');
    first = false;
    if (indent) newline(out, level + 1);
    writeValue(s, val, indent, level + 1);
    maybeDrain(s);
  }
  if (indent) newline(out, level);
  out->push_back(']');
}

void writeValue(Sink* s, const Value& v, bool indent, std::size_t level) {
  std::string* out = s->out;
  if (const auto* o = v.get_ptr<const Value::object_t*>()) {
    writeObject(s, *o, indent, level);
  } else if (const auto* a = v.get_ptr<const Value::array_t*>()) {
    writeArray(s, *a, indent, level);
  } else if (const auto* sv = v.get_ptr<const Value::string_t*>()) {
    writeString(out, *sv);
  } else if (const auto* b = v.get_ptr<const Value::boolean_t*>()) {
    out->append(*b ? "true" : "false");
  } else if (const auto* f = v.get_ptr<const Value::number_float_t*>()) {
    appendNumber(out, *f);
  } else if (const auto* u = v.get_ptr<const Value::number_unsigned_t*>()) {
    // Before the signed check: nlohmann hands out an unsigned number as an integer too.
    out->append(intText(*u));
  } else if (const auto* n = v.get_ptr<const Value::number_integer_t*>()) {
    out->append(intText(*n));
  } else {
    out->append("null");
  }
}

// A cheap guess at the written size, from the strings' sizes and the number of values, so that
// the output grows once instead of doubling through fresh pages: text without escapes comes out
// at about this size, and escapes only make the last growth happen.
std::size_t estimate(const Value& v, bool indent, std::size_t level) {
  std::size_t margin = indent ? level * 2 + 2 : 1;  // the line break and indentation, or the comma
  if (const auto* o = v.get_ptr<const Value::object_t*>()) {
    std::size_t n = 2 + margin;
    for (const auto& [key, val] : *o) n += key.size() + 4 + estimate(val, indent, level + 1);
    return n;
  }
  if (const auto* a = v.get_ptr<const Value::array_t*>()) {
    std::size_t n = 2 + margin;
    for (const Value& val : *a) n += estimate(val, indent, level + 1);
    return n;
  }
  if (const auto* sv = v.get_ptr<const Value::string_t*>()) return sv->size() + 2 + margin;
  return 10 + margin;
}

std::string writeWhole(const Value& v, bool indent) {
  std::string out;
  out.reserve(estimate(v, indent, 0));
  Sink s{&out};
  writeValue(&s, v, indent, 0);
  return out;
}

}  // namespace

std::string writeCompact(const Value& v) { return writeWhole(v, false); }

std::string writeIndented(const Value& v) { return writeWhole(v, true); }

void appendCompact(const Value& v, std::string* out) {
  Sink s{out};
  writeValue(&s, v, false, 0);
}

void appendIndented(const Value& v, std::string* out) {
  Sink s{out};
  writeValue(&s, v, true, 0);
}

bool writeIndentedLine(std::FILE* f, const Value& v) {
  return writeIndentedLine(
      [f](std::string_view chunk) { return std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size(); },
      v);
}

bool writeIndentedLine(const ChunkWriter& write, const Value& v) {
  std::string buf;
  buf.reserve(Chunk + Chunk / 4);
  Sink s{&buf, &write};
  writeValue(&s, v, true, 0);
  buf.push_back('\n');
  drain(&s);
  return !s.failed;
}

std::string formatNumber(double d) {
  if (!std::isfinite(d)) return "null";
  double a = std::fabs(d);
  return shortest(d, a != 0 && (a < 1e-6 || a >= 1e21));
}

const Value& member(const Value& v, std::string_view key) {
  static const Value none;
  const auto* o = v.get_ptr<const Value::object_t*>();
  if (o == nullptr) return none;
  auto it = o->find(key);
  if (it == o->end()) return none;
  return it->second;
}

std::string str(const Value& v) {
  if (const auto* s = v.get_ptr<const Value::string_t*>()) return *s;
  if (const auto* b = v.get_ptr<const Value::boolean_t*>()) return *b ? "true" : "false";
  if (const auto* f = v.get_ptr<const Value::number_float_t*>()) {
    double d = *f;
    if (d >= -Int64Bound && d < Int64Bound) {
      std::int64_t n = static_cast<std::int64_t>(d);
      if (static_cast<double>(n) == d) return intText(n);
    }
    if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
    return shortest(d, false);
  }
  if (const auto* u = v.get_ptr<const Value::number_unsigned_t*>()) return intText(*u);
  if (const auto* n = v.get_ptr<const Value::number_integer_t*>()) return intText(*n);
  if (v.is_object() || v.is_array()) return writeCompact(v);
  return std::string();
}

std::int64_t num(const Value& v) {
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  if (const auto* f = v.get_ptr<const Value::number_float_t*>()) {
    double d = *f;
    if (std::isnan(d)) return 0;
    if (d >= Int64Bound) return hi;
    if (d < -Int64Bound) return lo;
    return static_cast<std::int64_t>(d);
  }
  if (const auto* u = v.get_ptr<const Value::number_unsigned_t*>()) {
    return *u > static_cast<std::uint64_t>(hi) ? hi : static_cast<std::int64_t>(*u);
  }
  if (const auto* n = v.get_ptr<const Value::number_integer_t*>()) return *n;
  const auto* s = v.get_ptr<const Value::string_t*>();
  if (s == nullptr) return 0;
  std::int64_t n = 0;
  switch (text::readInt64(*s, &n)) {
    case text::IntRead::Ok:
      return n;
    case text::IntRead::OutOfRange:
      return s->front() == '-' ? lo : hi;
    case text::IntRead::Invalid:
      break;
  }
  return 0;
}

bool isTrue(const Value& v) {
  const auto* b = v.get_ptr<const Value::boolean_t*>();
  return b != nullptr && *b;
}

bool isList(const Value& v) { return v.is_array(); }

}  // namespace json
