#pragma once
// Shared libraries opened at run time.
#include <mutex>
#include <string>

namespace os {

// Opens the library file (kept loaded until the process ends); nullptr and *err the loader's own
// text when it cannot.
void* openLibrary(const char* file, std::string* err);

// The address of name in lib; nullptr when it is missing.
void* findSymbol(void* lib, const char* name);

// The loader's text for the last failure, or fallback when it has none.
std::string libraryError(const char* fallback);

// Resolves name in lib into *fn, keeping its declared type; false when the symbol is missing.
template <typename Fn>
bool findFunction(void* lib, const char* name, Fn* fn) {
  void* sym = findSymbol(lib, name);
  if (sym == nullptr) return false;
  // POSIX guarantees that a dlsym result converts to a function pointer, as Windows does for
  // GetProcAddress.
  *fn = reinterpret_cast<Fn>(sym);
  return true;
}

// The table that load fills, loaded on the first call only: a library that failed to load is not
// tried again, and the same text is given each time. nullptr and *err then. The agent mode's calls
// may come here from several threads at once.
template <typename Api>
const Api* loadOnce(bool (*load)(Api*, std::string*), std::string* err) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  static Api api{};
  static bool tried = false, loaded = false;
  static std::string failure;
  if (!tried) {
    tried = true;
    loaded = load(&api, &failure);
  }
  if (!loaded) *err = failure;
  return loaded ? &api : nullptr;
}

}  // namespace os
