#include "client/loader.h"

#include <cstdlib>

#include "os/env.h"
#include "os/library.h"

namespace client {

namespace {

// Resolves name in lib into *fn, keeping the declared type; false when the symbol is missing.
template <typename Fn>
bool resolve(void* lib, const char* name, Fn* fn) {
  void* sym = os::findSymbol(lib, name);
  if (sym == nullptr) return false;
  // POSIX guarantees that a dlsym result converts to a function pointer.
  *fn = reinterpret_cast<Fn>(sym);
  return true;
}

// The libraries stay loaded until the process ends: the exit hook of the request layer still
// calls into libcurl.
void* open(const char* file, std::string* err) { return os::openLibrary(file, err); }

bool loadCurlInto(CurlApi* a, std::string* err) {
  std::string file;
#ifdef QUILBO_TEST_HOOKS
  file = os::env("QUILBO_BOT_TEST_LIBCURL");
#endif
  if (file.empty()) file = "libcurl.so.4";
  void* lib = open(file.c_str(), err);
  if (lib == nullptr) return false;
  bool ok =
      resolve(lib, "curl_global_init", &a->global_init) &&
      resolve(lib, "curl_global_cleanup", &a->global_cleanup) &&
      resolve(lib, "curl_easy_init", &a->easy_init) && resolve(lib, "curl_easy_cleanup", &a->easy_cleanup) &&
      resolve(lib, "curl_easy_reset", &a->easy_reset) && resolve(lib, "curl_easy_setopt", &a->easy_setopt) &&
      resolve(lib, "curl_easy_perform", &a->easy_perform) &&
      resolve(lib, "curl_easy_getinfo", &a->easy_getinfo) &&
      resolve(lib, "curl_easy_strerror", &a->easy_strerror) &&
      resolve(lib, "curl_slist_append", &a->slist_append) &&
      resolve(lib, "curl_slist_free_all", &a->slist_free_all) && resolve(lib, "curl_url", &a->url) &&
      resolve(lib, "curl_url_set", &a->url_set) && resolve(lib, "curl_url_cleanup", &a->url_cleanup) &&
      resolve(lib, "curl_url_strerror", &a->url_strerror);
  if (!ok) *err = os::libraryError("libcurl lacks a function the client needs");
  return ok;
}

bool loadZlibInto(ZlibApi* a, std::string* err) {
  void* lib = open("libz.so.1", err);
  if (lib == nullptr) return false;
  bool ok = resolve(lib, "zlibVersion", &a->version) && resolve(lib, "inflateInit2_", &a->init) &&
            resolve(lib, "inflate", &a->step) && resolve(lib, "inflateEnd", &a->end);
  if (!ok) *err = os::libraryError("zlib lacks a function the client needs");
  return ok;
}

// One attempt per run: a library that failed to load is not tried again, and the same text is
// given each time.
template <typename Api>
const Api* loadOnce(bool (*load)(Api*, std::string*), std::string* err) {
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

}  // namespace

const CurlApi* loadCurl(std::string* err) { return loadOnce(loadCurlInto, err); }

const ZlibApi* loadZlib(std::string* err) { return loadOnce(loadZlibInto, err); }

}  // namespace client
