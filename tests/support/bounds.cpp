/*
 * Works out once, on first use, the factor all harness time bounds are multiplied by.
 */
#include "support/bounds.h"

#include <cstdlib>

namespace support {

int timeFactor() {
  static const int factor = [] {
    int env = 1;
    if (const char* v = std::getenv("QUILBO_TEST_TIME_FACTOR"); v != nullptr && *v != '\0') {
      char* end = nullptr;
      long n = std::strtol(v, &end, 10);
      // Values such as "5x", "0" or "101" are rejected and leave the factor at 1.
      if (*end == '\0' && n >= 1 && n <= 100) env = static_cast<int>(n);
    }
    return QUILBO_TEST_TIME_FACTOR_BUILT * env;
  }();
  return factor;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds bound) { return bound * timeFactor(); }

}  // namespace support
