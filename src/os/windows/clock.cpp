/*
 * Converts epoch seconds to local time through localtime_s; false on failure.
 */
#include "os/clock.h"

namespace os {

bool localTime(std::int64_t seconds, std::tm* out) {
  auto t = static_cast<std::time_t>(seconds);
  return localtime_s(out, &t) == 0;
}

}  // namespace os
