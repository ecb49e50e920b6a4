/*
 * Environment lookups through getenv, with names matched case-sensitively.
 */
#include "os/env.h"

#include <cstdlib>

namespace os {

bool getEnv(const char* name, std::string* value) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  *value = v;
  return true;
}

// Unset and empty both give an empty string; getEnv tells them apart.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

bool envNamesIgnoreCase() { return false; }

}  // namespace os
