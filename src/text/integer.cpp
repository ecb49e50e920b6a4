#include "text/integer.h"

#include <charconv>
#include <system_error>

namespace text {

IntRead readInt64(std::string_view s, std::int64_t* out) {
  // std::from_chars takes a leading '-' but no '+': a '+' is dropped here, and what follows it
  // must then start with a digit, so "+-5" and "++5" stay invalid.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return IntRead::Invalid;
  }
  const char* end = s.data() + s.size();
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), end, v, 10);
  if (ptr != end || ec == std::errc::invalid_argument) return IntRead::Invalid;
  if (ec == std::errc::result_out_of_range) return IntRead::OutOfRange;
  *out = v;
  return IntRead::Ok;
}

bool parseInt64(std::string_view s, std::int64_t* out) { return readInt64(s, out) == IntRead::Ok; }

}  // namespace text
