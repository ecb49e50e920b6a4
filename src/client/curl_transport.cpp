// The libcurl back end of exchange (POSIX): one hop at a time (the front follows the redirects);
// libcurl reads the proxy variables itself, within the options set here.
#include <cstdlib>
#include <string>

#include "client/loader.h"
#include "client/redirect.h"
#include "client/transport.h"
#include "os/env.h"

namespace client {

namespace {

// One easy handle for the whole run: its connection cache is what lets the polls of watch reuse
// a kept-alive connection. libcurl is initialised only when the first exchange needs it.
const CurlApi* curl = nullptr;
CURL* sharedHandle = nullptr;

void releaseHandle() {
  curl->easy_cleanup(sharedHandle);
  sharedHandle = nullptr;
  curl->global_cleanup();
}

// A CGI program gets HTTP_PROXY from the request's Proxy header, so it is never a proxy there.
bool requestMethodSet() {
  std::string v;
  return os::getEnv("REQUEST_METHOD", &v);
}

CURL* handle() {
  if (sharedHandle != nullptr) return sharedHandle;
  CURLcode rc = curl->global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return nullptr;
  sharedHandle = curl->easy_init();
  if (sharedHandle == nullptr) {
    curl->global_cleanup();
    return nullptr;
  }
  if (std::atexit(releaseHandle) != 0) {
    // Without the hook the handle simply lives until the process ends.
  }
  return sharedHandle;
}

// libcurl reads http_proxy, https_proxy, HTTPS_PROXY and no_proxy itself, but never the upper-case
// HTTP_PROXY (a CGI program gets it from the request's Proxy header); honour it outside CGI.
bool applyUpperCaseHttpProxy(CURL* h, const std::string& scheme) {
  if (scheme != "http" || !os::env("http_proxy").empty() || requestMethodSet()) return true;
  std::string proxy = os::env("HTTP_PROXY");
  if (proxy.empty()) return true;
  if (curl->easy_setopt(h, CURLOPT_PROXY, proxy.c_str()) != CURLE_OK) return false;
  std::string noProxy = os::env("NO_PROXY");
  if (noProxy.empty()) noProxy = os::env("no_proxy");
  return noProxy.empty() || curl->easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str()) == CURLE_OK;
}

// The header list libcurl sends; false when it cannot be built (*out then holds what was
// appended, for the caller to free).
bool buildHeaders(const Outgoing& o, curl_slist** out) {
  std::vector<std::string> lines = o.headerLines;
  bool withToken = !lines.empty() && lines.back().rfind("Authorization:", 0) == 0;
  lines.insert(lines.end() - (withToken ? 1 : 0), "Expect:");
  for (const std::string& line : lines) {
    curl_slist* next = curl->slist_append(*out, line.c_str());
    if (next == nullptr) return false;
    *out = next;
  }
  return true;
}

struct Options {
  const Outgoing* out;
  curl_slist* headers;
  Transfer* transfer;
  char* errorBuffer;
};

bool setOptions(CURL* h, const Options& o) {
  bool ok = true;
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl->easy_setopt(h, CURLOPT_URL, o.out->url.c_str()));
  set(curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl->easy_setopt(h, CURLOPT_ERRORBUFFER, o.errorBuffer));
  set(curl->easy_setopt(h, CURLOPT_HTTPHEADER, o.headers));
  set(curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, o.out->limitMs));
  // Redirects are the front's, hop by hop, under the one rule of redirectStep.
  set(curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl->easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  set(curl->easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
  set(curl->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl->easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody));
  set(curl->easy_setopt(h, CURLOPT_WRITEDATA, o.transfer));
  set(curl->easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader));
  set(curl->easy_setopt(h, CURLOPT_HEADERDATA, o.transfer));
  std::string caFile = os::env("SSL_CERT_FILE"), caDir = os::env("SSL_CERT_DIR");
  if (!caFile.empty()) set(curl->easy_setopt(h, CURLOPT_CAINFO, caFile.c_str()));
  if (!caDir.empty()) set(curl->easy_setopt(h, CURLOPT_CAPATH, caDir.c_str()));
  ok = ok && applyUpperCaseHttpProxy(h, schemeOf(o.out->url));
  const std::string& m = o.out->method;
  if (m == "GET") {
    set(curl->easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else {
    set(curl->easy_setopt(h, CURLOPT_POST, 1L));
    set(curl->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.out->body.size())));
    set(curl->easy_setopt(h, CURLOPT_POSTFIELDS, o.out->body.c_str()));
    if (m != "POST") set(curl->easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str()));
  }
  return ok;
}

}  // namespace

bool transportReady(std::string* err) {
  if (curl == nullptr) curl = loadCurl(err);
  return curl != nullptr;
}

bool checkUrl(const std::string& url, std::string* err) {
  CURLU* u = curl->url();
  if (u == nullptr) {
    *err = "out of memory";
    return false;
  }
  CURLUcode uc = curl->url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl->url_cleanup(u);
  if (uc != CURLUE_OK) {
    *err = curl->url_strerror(uc);
    return false;
  }
  return true;
}

Ending perform(const Outgoing& o, Transfer* t) {
  Ending e;
  CURL* h = handle();
  if (h == nullptr) {
    e.reason = "cannot initialise libcurl";
    return e;
  }
  curl->easy_reset(h);
  curl_slist* headers = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  Options opts{&o, nullptr, t, errorBuffer};
  bool ready = buildHeaders(o, &headers);
  opts.headers = headers;
  if (!ready || !setOptions(h, opts)) {
    curl->slist_free_all(headers);
    e.reason = "cannot set up the request";
    return e;
  }
  CURLcode rc = curl->easy_perform(h);
  CURLcode infoRc = curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &e.code);
  char* target = nullptr;
  if (curl->easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr)
    e.location = target;
  // Nothing in the handle may point at this call's buffers once it returns.
  curl->easy_reset(h);
  curl->slist_free_all(headers);
  if (infoRc != CURLE_OK) e.code = 0;
  e.performed = rc == CURLE_OK;
  if (!e.performed)
    e.reason = errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl->easy_strerror(rc));
  return e;
}

}  // namespace client
