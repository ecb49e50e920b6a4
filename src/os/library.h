#pragma once
// Shared libraries opened at run time.
#include <string>

namespace os {

// Opens the library file (kept loaded until the process ends); nullptr and *err the loader's own
// text when it cannot.
void* openLibrary(const char* file, std::string* err);

// The address of name in lib; nullptr when it is missing.
void* findSymbol(void* lib, const char* name);

// The loader's text for the last failure, or fallback when it has none.
std::string libraryError(const char* fallback);

}  // namespace os
