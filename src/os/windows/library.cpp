#include "os/library.h"

#include <windows.h>

#include "os/windows/wide.h"

namespace os {

namespace {

// The last failure's code, kept for libraryError.
DWORD lastFailure = 0;

}  // namespace

std::string libraryError(const char* fallback) {
  return lastFailure != 0 ? errorText(lastFailure) : std::string(fallback);
}

void* openLibrary(const char* file, std::string* err) {
  // Only the system folder: a DLL of the same name beside the program or in the working folder is
  // never taken.
  HMODULE lib = LoadLibraryExW(widen(file).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (lib == nullptr) {
    lastFailure = GetLastError();
    *err = std::string(file) + ": " + libraryError("cannot load library");
  }
  return reinterpret_cast<void*>(lib);
}

void* findSymbol(void* lib, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

}  // namespace os
