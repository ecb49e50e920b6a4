#pragma once
// Environment variables set for one scope of a test (and for the processes it starts meanwhile),
// then put back as they were.
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

// setenv and unsetenv where the C library has them; _putenv_s, whose empty value removes the
// variable, on Windows.
inline void setEnvVar(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // The wide environment, which the programs read, holds any UTF-8 value; the narrow one would
  // pass it through the ANSI code page.
  auto wide = [](const std::string& s) {
    std::wstring w(s.size(), L'\0');
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(),
                                  static_cast<int>(w.size()));
    w.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return w;
  };
  static_cast<void>(::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L""));
#else
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
#endif
}

class ScopedEnv {
 public:
  ScopedEnv() = default;
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [k, v] : vars) set(k, v);
  }
  ScopedEnv(const std::string& name, const std::string& value) { set(name, value); }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) setEnvVar(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets name to value for the rest of the scope, or removes it when value is nullopt.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    setEnvVar(name, value);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Whether the programs under test read the test-only variables (QUILBO_BOT_TEST_*,
// QUILBO_SERVER_TEST_*): only a build configured with QUILBO_TEST_HOOKS does.
#ifdef QUILBO_TEST_HOOKS
inline constexpr bool TestHooks = true;
#else
inline constexpr bool TestHooks = false;
#endif

}  // namespace support

// Skips the test in a build whose programs ignore the test-only variables.
#define SKIP_WITHOUT_TEST_HOOKS() \
  if (!support::TestHooks)        \
  GTEST_SKIP() << "the programs of this build ignore QUILBO_*_TEST_* (QUILBO_TEST_HOOKS is off)"
