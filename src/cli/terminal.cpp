#include "cli/terminal.h"

#include <cstdarg>
#include <cstdlib>

namespace cli {

void failf(const char* fmt, ...) {
  std::fputs("✗ ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputs("\n", stderr);
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace cli
