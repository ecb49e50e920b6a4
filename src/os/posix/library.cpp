/*
 * Runtime library loading through dlopen, dlsym and dlerror.
 */
#include "os/library.h"

#include <dlfcn.h>

namespace os {

// dlerror's text is cleared once read, so a second call falls back.
std::string libraryError(const char* fallback) {
  const char* e = dlerror();
  return e != nullptr ? std::string(e) : std::string(fallback);
}

// RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded later.
void* openLibrary(const char* file, std::string* err) {
  void* lib = dlopen(file, RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) *err = libraryError("cannot load library");
  return lib;
}

void* findSymbol(void* lib, const char* name) { return dlsym(lib, name); }

}  // namespace os
