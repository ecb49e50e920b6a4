#pragma once
// libcurl and zlib, loaded with dlopen when the first exchange needs them, so that the commands
// that send nothing never pay for binding libcurl's tree of shared libraries at start-up (POSIX;
// the Windows build speaks WinHTTP and links zlib in).
#include <curl/curl.h>

#include <string>

#include "client/zlib_api.h"

namespace client {

// The libcurl functions the request layer calls; each type is the one <curl/curl.h> declares.
struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_global_cleanup) global_cleanup;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_url_get) url_get;
  decltype(&curl_free) free;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
};

// Loads libcurl.so.4 on the first call (in a build with QUILBO_TEST_HOOKS, QUILBO_BOT_TEST_LIBCURL
// names another file)
// and resolves CurlApi; later calls return the same table, from any thread. nullptr and *err the
// loader's own message when the library or one of its functions cannot be loaded.
const CurlApi* loadCurl(std::string* err);

}  // namespace client
