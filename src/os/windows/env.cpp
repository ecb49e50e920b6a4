#include "os/env.h"

#include <cstdlib>

#include "os/windows/wide.h"

namespace os {

bool getEnv(const char* name, std::string* value) {
  // The wide environment: the narrow one is in the ANSI code page, which cannot hold every name.
  const wchar_t* v = _wgetenv(widen(name).c_str());
  if (v == nullptr) return false;
  *value = narrow(v);
  return true;
}

std::string env(const char* name) {
  std::string v;
  return getEnv(name, &v) ? v : std::string();
}

bool envNamesIgnoreCase() { return true; }

}  // namespace os
