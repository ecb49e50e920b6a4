#include "steps/duration.h"

#include <array>
#include <cstddef>

namespace steps {

namespace {

constexpr std::uint64_t Limit = std::uint64_t{1} << 63;  // the magnitude of the most negative value

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The leading decimal digits of *s as an integer; false when they exceed 1<<63.
bool leadingInt(std::string_view* s, std::uint64_t* x) {
  std::size_t i = 0;
  std::uint64_t v = 0;
  for (; i < s->size() && isDigit((*s)[i]); ++i) {
    if (v > Limit / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>((*s)[i] - '0');
    if (v > Limit) return false;
  }
  *x = v;
  s->remove_prefix(i);
  return true;
}

// The leading digits of a fraction; digits past the int64 precision are skipped, not refused.
void leadingFraction(std::string_view* s, std::uint64_t* x, double* scale) {
  std::size_t i = 0;
  std::uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s->size() && isDigit((*s)[i]); ++i) {
    if (overflow) continue;
    if (v > (Limit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = v * 10 + static_cast<std::uint64_t>((*s)[i] - '0');
    if (y > Limit) {
      overflow = true;
      continue;
    }
    v = y;
    sc *= 10;
  }
  *x = v;
  *scale = sc;
  s->remove_prefix(i);
}

// Nanoseconds per unit; 0 for an unknown unit.
std::uint64_t unitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

// Writes the fraction v/10^prec without trailing zeros (no point when it is zero) in front of *w
// and leaves the integer part in *v.
void fmtFrac(std::array<char, 32>* buf, std::size_t* w, std::uint64_t* v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    std::uint64_t digit = *v % 10;
    print = print || digit != 0;
    if (print) (*buf)[--*w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) (*buf)[--*w] = '.';
}

void fmtInt(std::array<char, 32>* buf, std::size_t* w, std::uint64_t v) {
  if (v == 0) {
    (*buf)[--*w] = '0';
    return;
  }
  while (v > 0) {
    (*buf)[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

bool parseDuration(std::string_view s, std::int64_t* ns) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *ns = 0;
    return true;
  }
  if (s.empty()) return false;
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return false;
    std::size_t before = s.size();
    std::uint64_t v = 0;
    if (!leadingInt(&s, &v)) return false;
    bool pre = before != s.size();
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t at = s.size();
      leadingFraction(&s, &f, &scale);
      post = at != s.size();
    }
    if (!pre && !post) return false;
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return false;
    std::uint64_t unit = unitValue(s.substr(0, i));
    s.remove_prefix(i);
    if (unit == 0) return false;
    if (v > Limit / unit) return false;
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond (at most 3.6e12 here).
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > Limit) return false;
    }
    d += v;
    if (d > Limit) return false;
  }
  if (neg) {
    *ns = static_cast<std::int64_t>(0 - d);
    return true;
  }
  if (d > Limit - 1) return false;
  *ns = static_cast<std::int64_t>(d);
  return true;
}

std::string formatDuration(std::int64_t ns) {
  std::array<char, 32> buf{};
  std::size_t w = buf.size();
  bool neg = ns < 0;
  std::uint64_t u = static_cast<std::uint64_t>(ns);
  if (neg) u = 0 - u;
  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5, written as two bytes
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    fmtFrac(&buf, &w, &u, prec);
    fmtInt(&buf, &w, u);
  } else {
    buf[--w] = 's';
    fmtFrac(&buf, &w, &u, 9);
    fmtInt(&buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(&buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(&buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace steps
