// The libcurl back end of exchange (POSIX): one hop at a time (the front follows the redirects);
// each hop's proxy by client/proxy's rule, never by libcurl's own reading of the environment.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "client/loader.h"
#include "client/proxy.h"
#include "client/redirect.h"
#include "client/transport.h"
#include "os/env.h"

namespace client {

namespace {

// How long a cancellable transfer waits on its sockets before its progress callback runs again.
constexpr int PollSliceMs = 50;

// libcurl is loaded and initialised only when the first exchange needs it, once for the run, from
// whichever thread comes first.
std::mutex setUpMu;
const CurlApi* curl = nullptr;
bool initialised = false;
// The handle of the exchanges that bring none: its connection cache is what lets the polls of
// watch reuse a kept-alive connection.
Handle* sharedHandle = nullptr;

void releaseCurl() {
  delete sharedHandle;
  sharedHandle = nullptr;
  curl->global_cleanup();
}

// Loads libcurl; false and *err the loader's text when it cannot.
bool loaded(std::string* err) {
  std::lock_guard<std::mutex> lock(setUpMu);
  if (curl == nullptr) curl = loadCurl(err);
  return curl != nullptr;
}

// The easy handle of hd (nullptr: the shared one), made at its first use.
CURL* handle(Handle* hd) {
  std::lock_guard<std::mutex> lock(setUpMu);
  if (!initialised) {
    if (curl->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    initialised = true;
    if (std::atexit(releaseCurl) != 0) {
      // Without the hook the handles simply live until the process ends.
    }
  }
  if (hd == nullptr) {
    if (sharedHandle == nullptr) sharedHandle = new Handle;
    hd = sharedHandle;
  }
  if (hd->easy == nullptr) hd->easy = curl->easy_init();
  return static_cast<CURL*>(hd->easy);
}

// How libcurl reads the URL of a transfer (CURLOPT_URL), and a Location it follows against it.
constexpr unsigned UrlFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
constexpr unsigned FollowFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

// A CURLU handle of libcurl's URL parser, freed on every path out.
struct CurlUrl {
  CURLU* h = curl->url();
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() {
    if (h != nullptr) curl->url_cleanup(h);
  }
  // One part of the URL into *out.
  CURLUcode part(CURLUPart what, unsigned flags, std::string* out) const {
    char* text = nullptr;
    CURLUcode uc = curl->url_get(h, what, &text, flags);
    if (uc == CURLUE_OK && text != nullptr) *out = text;
    curl->free(text);
    return uc;
  }
};

// libcurl's progress callback (user is the cancel flag): a non-zero answer stops the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// Performs the transfer on the multi handle of hd, waking every slice so that the progress
// callback sees the cancel flag within 100 ms.
CURLcode performCancellable(Handle* hd, CURL* h, const std::atomic<bool>& cancel) {
  if (hd->multi == nullptr) hd->multi = curl->multi_init();
  auto* m = static_cast<CURLM*>(hd->multi);
  if (m == nullptr || curl->multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_FAILED_INIT;
  for (bool done = false; !done;) {
    int running = 0;
    if (curl->multi_perform(m, &running) != CURLM_OK) break;
    int left = 0;
    for (CURLMsg* msg = curl->multi_info_read(m, &left); msg != nullptr;
         msg = curl->multi_info_read(m, &left)) {
      if (msg->msg != CURLMSG_DONE || msg->easy_handle != h) continue;
      rc = msg->data.result;
      done = true;
    }
    if (done || running == 0) break;
    if (cancel.load()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl->multi_poll(m, nullptr, 0, PollSliceMs, nullptr) != CURLM_OK) break;
  }
  curl->multi_remove_handle(m, h);
  return rc;
}

// The proxy of this hop by the one rule, "" for none; false and *reason when the proxy named has a
// scheme libcurl cannot use. The host is the one libcurl's own parser reads, the one that connects;
// a URL libcurl cannot parse goes direct, to fail there with its own text.
bool proxyOf(const std::string& url, std::string* proxy, std::string* reason) {
  proxy->clear();
  CurlUrl u;
  std::string scheme, host;
  if (u.h == nullptr || curl->url_set(u.h, CURLUPART_URL, url.c_str(), UrlFlags) != CURLUE_OK ||
      u.part(CURLUPART_SCHEME, 0, &scheme) != CURLUE_OK || u.part(CURLUPART_HOST, 0, &host) != CURLUE_OK ||
      host.empty())
    return true;
  ProxyChoice c;
  if (!chooseProxy(proxyEnvironment(), scheme, host, CurlProxySchemes, &c, reason)) return false;
  if (c.route == ProxyRoute::Named) *proxy = c.url;
  return true;
}

// The header list libcurl sends; false when it cannot be built (*out then holds what was
// appended, for the caller to free).
bool buildHeaders(const Outgoing& o, curl_slist** out) {
  std::vector<std::string> lines = o.headerLines;
  lines.insert(lines.end() - (o.withToken ? 1 : 0), "Expect:");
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
  const std::atomic<bool>* cancel;
  const std::string* proxy;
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
  if (o.cancel != nullptr) {
    set(curl->easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    set(curl->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress));
    set(curl->easy_setopt(h, CURLOPT_XFERINFODATA, o.cancel));
  }
  std::string caFile = os::env("SSL_CERT_FILE"), caDir = os::env("SSL_CERT_DIR");
  if (!caFile.empty()) set(curl->easy_setopt(h, CURLOPT_CAINFO, caFile.c_str()));
  if (!caDir.empty()) set(curl->easy_setopt(h, CURLOPT_CAPATH, caDir.c_str()));
  // Both set, even when empty: an empty proxy is none, an empty NOPROXY bypasses nothing, and
  // libcurl then reads no proxy variable of its own.
  set(curl->easy_setopt(h, CURLOPT_PROXY, o.proxy->c_str()));
  set(curl->easy_setopt(h, CURLOPT_NOPROXY, ""));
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

Handle::~Handle() {
  if (multi != nullptr) curl->multi_cleanup(static_cast<CURLM*>(multi));
  if (easy != nullptr) curl->easy_cleanup(static_cast<CURL*>(easy));
}

bool transportReady(std::string* err) { return loaded(err); }

bool readOrigin(const std::string& url, Origin* o, std::string* err) {
  CurlUrl u;
  CURLUcode uc =
      u.h == nullptr ? CURLUE_OUT_OF_MEMORY : curl->url_set(u.h, CURLUPART_URL, url.c_str(), UrlFlags);
  std::string scheme, host, port, zone;
  if (uc == CURLUE_OK) uc = u.part(CURLUPART_SCHEME, 0, &scheme);
  if (uc == CURLUE_OK) uc = u.part(CURLUPART_HOST, 0, &host);
  if (uc == CURLUE_OK) uc = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT, &port);
  if (uc == CURLUE_OK && u.part(CURLUPART_ZONEID, 0, &zone) != CURLUE_OK) zone.clear();
  if (uc != CURLUE_OK) {
    *err = curl->url_strerror(uc);
    return false;
  }
  *o = makeOrigin(scheme, host, zone, std::atoi(port.c_str()));
  return true;
}

bool resolveLocation(const std::string& url, const std::string& location, std::string* target) {
  CurlUrl u;
  return u.h != nullptr && curl->url_set(u.h, CURLUPART_URL, url.c_str(), UrlFlags) == CURLUE_OK &&
         curl->url_set(u.h, CURLUPART_URL, location.c_str(), FollowFlags) == CURLUE_OK &&
         u.part(CURLUPART_URL, 0, target) == CURLUE_OK;
}

Ending perform(const Outgoing& o, Transfer* t) {
  Ending e;
  const Scope& scope = o.req->scope;
  CURL* h = handle(scope.handle);
  if (h == nullptr) {
    e.reason = "cannot initialise libcurl";
    return e;
  }
  curl->easy_reset(h);
  std::string proxy;
  if (!proxyOf(o.url, &proxy, &e.reason)) return e;
  curl_slist* headers = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  Options opts{&o, nullptr, t, errorBuffer, scope.cancel, &proxy};
  bool ready = buildHeaders(o, &headers);
  opts.headers = headers;
  if (!ready || !setOptions(h, opts)) {
    curl->slist_free_all(headers);
    e.reason = "cannot set up the request";
    return e;
  }
  Handle* owner = scope.handle != nullptr ? scope.handle : sharedHandle;
  CURLcode rc = scope.cancel != nullptr ? performCancellable(owner, h, *scope.cancel) : curl->easy_perform(h);
  CURLcode infoRc = curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &e.code);
  // Nothing in the handle may point at this call's buffers once it returns.
  curl->easy_reset(h);
  curl->slist_free_all(headers);
  if (infoRc != CURLE_OK) e.code = 0;
  e.performed = rc == CURLE_OK;
  e.cancelled = rc == CURLE_ABORTED_BY_CALLBACK && scope.cancel != nullptr;
  if (!e.performed)
    e.reason = errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl->easy_strerror(rc));
  return e;
}

}  // namespace client
