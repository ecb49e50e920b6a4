#include "steps/since.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "steps/duration.h"
#include "text/integer.h"
#include "text/utf8.h"

namespace steps {

namespace {

constexpr std::int64_t Day = 86400;

// std::from_chars takes no leading '+'; a '+' followed by another sign stays invalid.
std::string_view withoutPlus(std::string_view s) {
  if (s.size() >= 2 && s[0] == '+' && s[1] != '-' && s[1] != '+') return s.substr(1);
  return s;
}

// A finite decimal number with optional sign, fraction and exponent; no "inf", "nan" or hex.
bool parseDecimal(std::string_view s, double* out) {
  s = withoutPlus(s);
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, *out, std::chars_format::general);
  return ec == std::errc() && ptr == end && std::isfinite(*out);
}

// now - secs, or false when that leaves the int64 range.
bool ago(std::int64_t now, std::int64_t secs, std::int64_t* out) {
  return !__builtin_sub_overflow(now, secs, out);
}

// Whole seconds of a duration, as a double truncated toward zero; seconds and the
// nanosecond remainder are added separately so the truncation is not spoiled by rounding.
std::int64_t durationSeconds(std::int64_t ns) {
  std::int64_t sec = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  double s = static_cast<double>(sec) + static_cast<double>(rest) / 1e9;
  return static_cast<std::int64_t>(s);
}

// Seconds in a day count; false when the product does not fit in int64.
bool daySeconds(double days, std::int64_t* out) {
  double p = days * static_cast<double>(Day);
  if (!(p >= -9223372036854775808.0 && p < 9223372036854775808.0)) return false;
  *out = static_cast<std::int64_t>(p);
  return true;
}

}  // namespace

bool readSince(std::string_view textIn, std::int64_t now, std::int64_t* out) {
  std::string s = text::trim(textIn);
  if (s.empty()) return false;
  if (text::parseInt64(s, out)) return true;
  std::int64_t ns = 0;
  if (parseDuration(s, &ns)) return ago(now, durationSeconds(ns), out);
  double days = 0;
  std::int64_t secs = 0;
  return s.back() == 'd' && parseDecimal(std::string_view(s).substr(0, s.size() - 1), &days) &&
         daySeconds(days, &secs) && ago(now, secs, out);
}

std::int64_t parseSince(std::string_view textIn, std::int64_t now) {
  std::int64_t fallback = 0;
  if (!ago(now, Day, &fallback)) fallback = now;  // only for a clock near the int64 limit
  std::int64_t out = 0;
  return readSince(textIn, now, &out) ? out : fallback;
}

}  // namespace steps
