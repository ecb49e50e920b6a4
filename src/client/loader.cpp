/*
 * Binds libcurl and zlib at run time. Each filler opens the shared library by its versioned file
 * name and resolves every function the client calls into a table of pointers. loadCurl and
 * loadZlib pass their filler to os::loadOnce and return whatever it gives back. A failed open
 * leaves *err as the open call set it; a missing symbol replaces it with one line from
 * os::libraryError.
 */
#include "client/loader.h"

#include <cstdlib>

#include "os/env.h"
#include "os/library.h"

namespace client {

namespace {

// The libraries stay loaded until the process ends: the exit hook of the request layer still
// calls into libcurl.
void* open(const char* file, std::string* err) { return os::openLibrary(file, err); }

// Fills a with libcurl's entry points. The && chain stops at the first name not found, so on false
// the table is left only partly filled.
bool loadCurlInto(CurlApi* a, std::string* err) {
  std::string file;
#ifdef QUILBO_TEST_HOOKS
  // Under test hooks a variable may name another libcurl file; an empty result falls back to the
  // default name below.
  file = os::env("QUILBO_BOT_TEST_LIBCURL");
#endif
  if (file.empty()) file = "libcurl.so.4";
  void* lib = open(file.c_str(), err);
  if (lib == nullptr) return false;
  bool ok = os::findFunction(lib, "curl_global_init", &a->global_init) &&
            os::findFunction(lib, "curl_global_cleanup", &a->global_cleanup) &&
            os::findFunction(lib, "curl_easy_init", &a->easy_init) &&
            os::findFunction(lib, "curl_easy_cleanup", &a->easy_cleanup) &&
            os::findFunction(lib, "curl_easy_reset", &a->easy_reset) &&
            os::findFunction(lib, "curl_easy_setopt", &a->easy_setopt) &&
            os::findFunction(lib, "curl_easy_perform", &a->easy_perform) &&
            os::findFunction(lib, "curl_easy_getinfo", &a->easy_getinfo) &&
            os::findFunction(lib, "curl_easy_strerror", &a->easy_strerror) &&
            os::findFunction(lib, "curl_slist_append", &a->slist_append) &&
            os::findFunction(lib, "curl_slist_free_all", &a->slist_free_all) &&
            os::findFunction(lib, "curl_url", &a->url) &&
            os::findFunction(lib, "curl_url_set", &a->url_set) &&
            os::findFunction(lib, "curl_url_cleanup", &a->url_cleanup) &&
            os::findFunction(lib, "curl_url_strerror", &a->url_strerror) &&
            os::findFunction(lib, "curl_multi_init", &a->multi_init) &&
            os::findFunction(lib, "curl_multi_cleanup", &a->multi_cleanup) &&
            os::findFunction(lib, "curl_multi_add_handle", &a->multi_add_handle) &&
            os::findFunction(lib, "curl_multi_remove_handle", &a->multi_remove_handle) &&
            os::findFunction(lib, "curl_multi_perform", &a->multi_perform) &&
            os::findFunction(lib, "curl_multi_poll", &a->multi_poll) &&
            os::findFunction(lib, "curl_multi_info_read", &a->multi_info_read);
  // curl_url_get and curl_free are joined to ok, so they are as required as the rest: a miss in
  // either fails the whole load.
  ok = ok && os::findFunction(lib, "curl_url_get", &a->url_get) &&
       os::findFunction(lib, "curl_free", &a->free);
  // The message names no particular function, only that one of the listed names was not found.
  if (!ok) *err = os::libraryError("libcurl lacks a function the client needs");
  return ok;
}

// Resolves zlib's version query and the inflate init, step and end calls; the file name is fixed,
// with no test override.
bool loadZlibInto(ZlibApi* a, std::string* err) {
  void* lib = open("libz.so.1", err);
  if (lib == nullptr) return false;
  bool ok = os::findFunction(lib, "zlibVersion", &a->version) &&
            os::findFunction(lib, "inflateInit2_", &a->init) && os::findFunction(lib, "inflate", &a->step) &&
            os::findFunction(lib, "inflateEnd", &a->end);
  if (!ok) *err = os::libraryError("zlib lacks a function the client needs");
  return ok;
}

}  // namespace

// The filler runs inside loadOnce; this function adds nothing to its result.
const CurlApi* loadCurl(std::string* err) { return os::loadOnce(loadCurlInto, err); }

const ZlibApi* loadZlib(std::string* err) { return os::loadOnce(loadZlibInto, err); }

}  // namespace client
