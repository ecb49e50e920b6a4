#include "client/request.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "client/loader.h"
#include "client/transfer.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace client {

namespace {

constexpr long DefaultLimitMs = 120000;
long limitMs = DefaultLimitMs;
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

const char* reasonPhrase(long code) {
  switch (code) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// "GET" reads as "Get" in the failure text.
std::string methodWord(std::string_view method) {
  std::string w(method);
  for (size_t i = 1; i < w.size(); ++i) w[i] = text::asciiLower(w[i]);
  return w;
}

// The scheme before the first ':' when the URL starts with one, lower-cased; "" when it has none.
std::string schemeOf(std::string_view url) {
  size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (url.empty() || !alpha(url[0])) return "";
  while (i < url.size() &&
         (alpha(url[i]) || digit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
    ++i;
  if (i >= url.size() || url[i] != ':') return "";
  return text::asciiLower(url.substr(0, i));
}

// Parses the URL as libcurl will; false and the parser's own text when it cannot.
bool parseUrl(const std::string& url, std::string* err) {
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

bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// libcurl reads http_proxy, https_proxy, HTTPS_PROXY and no_proxy itself, but never the upper-case
// HTTP_PROXY (a CGI program gets it from the request's Proxy header); honour it outside CGI.
bool applyUpperCaseHttpProxy(CURL* h, const std::string& scheme) {
  if (scheme != "http" || !envValue("http_proxy").empty() || std::getenv("REQUEST_METHOD") != nullptr)
    return true;
  std::string proxy = envValue("HTTP_PROXY");
  if (proxy.empty()) return true;
  if (curl->easy_setopt(h, CURLOPT_PROXY, proxy.c_str()) != CURLE_OK) return false;
  std::string noProxy = envValue("NO_PROXY");
  if (noProxy.empty()) noProxy = envValue("no_proxy");
  return noProxy.empty() || curl->easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str()) == CURLE_OK;
}

// The header lines of every request; false when the list cannot be built (*out then holds what
// was appended, for the caller to free).
bool buildHeaders(const Request& req, curl_slist** out) {
  const std::string userAgent = std::string("User-Agent: quilbo-bot/") + QUILBO_VERSION;
  std::string lines[] = {"Content-Type: application/json",
                         "Accept: application/json",
                         userAgent,
                         "Accept-Encoding: gzip",
                         "Expect:",
                         req.token.empty() ? "" : "Authorization: Bearer " + req.token};
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    curl_slist* next = curl->slist_append(*out, line.c_str());
    if (next == nullptr) return false;
    *out = next;
  }
  return true;
}

struct Options {
  const Request* req;
  const std::string* url;
  const std::string* scheme;
  const std::string* body;
  curl_slist* headers;
  Transfer* transfer;
  char* errorBuffer;
  const std::atomic<bool>* cancel;
};

bool setOptions(CURL* h, const Options& o) {
  bool ok = true;
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl->easy_setopt(h, CURLOPT_URL, o.url->c_str()));
  set(curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl->easy_setopt(h, CURLOPT_ERRORBUFFER, o.errorBuffer));
  set(curl->easy_setopt(h, CURLOPT_HTTPHEADER, o.headers));
  set(curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, limitMs));
  set(curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl->easy_setopt(h, CURLOPT_MAXREDIRS, 9L));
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
  std::string caFile = envValue("SSL_CERT_FILE"), caDir = envValue("SSL_CERT_DIR");
  if (!caFile.empty()) set(curl->easy_setopt(h, CURLOPT_CAINFO, caFile.c_str()));
  if (!caDir.empty()) set(curl->easy_setopt(h, CURLOPT_CAPATH, caDir.c_str()));
  ok = ok && applyUpperCaseHttpProxy(h, *o.scheme);
  const std::string& m = o.req->method;
  if (m == "GET") {
    set(curl->easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else {
    // CURLOPT_POST rather than a custom method, so that 301, 302 and 303 turn the POST into a GET.
    set(curl->easy_setopt(h, CURLOPT_POST, 1L));
    set(curl->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body->size())));
    set(curl->easy_setopt(h, CURLOPT_POSTFIELDS, o.body->c_str()));
    if (m != "POST") set(curl->easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str()));
  }
  return ok;
}

// True when the transfer ended because the body reached the 8 MiB bound: the cut is not an error.
bool endedAtBodyBound(CURLcode rc, const Transfer& t) {
  return rc == CURLE_WRITE_ERROR && t.cut && t.finalHeadersDone;
}

std::string statusText(long code, const Transfer& t) {
  std::string s = std::to_string(code);
  std::string reason = t.lineCode == code && !t.reason.empty() ? t.reason : std::string(reasonPhrase(code));
  if (!reason.empty()) s += " " + reason;
  return s;
}

// How one performed transfer ended.
struct Ending {
  CURLcode rc;
  long code;
  const char* errorBuffer;
};

// Turns what arrived into the response object and the outcome of exchange.
bool readOutcome(const Request& req, const Ending& e, const Transfer& t, const std::string& failPrefix,
                 json::Value* obj, std::string* err) {
  // An answer cut off by the peer (mid-headers, mid-body, a broken gzip stream) is a failed
  // exchange, not a success with what happened to arrive.
  if (e.rc == CURLE_OK && !t.finalHeadersDone) {
    *err = failPrefix + "the connection closed before the answer's headers were complete";
    return false;
  }
  if (e.rc == CURLE_OK && t.gzip && !t.zEnded && !t.cut) {
    *err = failPrefix + "gzip: unexpected EOF";
    return false;
  }
  if (e.rc != CURLE_OK && !endedAtBodyBound(e.rc, t)) {
    std::string reason = !t.zError.empty()          ? t.zError
                         : e.errorBuffer[0] != '\0' ? std::string(e.errorBuffer)
                                                    : std::string(curl->easy_strerror(e.rc));
    *err = failPrefix + reason;
    return false;
  }
  if (!t.body.empty()) {
    json::Value parsed;
    std::string parseErr;
    bool read = json::parseJSON(t.body, &parsed, &parseErr);
    // A body cut at the bound reads only when its first 8 MiB hold one whole value; else what
    // arrived is a fragment, and an empty object would pass it off as an answer.
    if (!read && t.cut) {
      *err = "服务器的回答超过 8 MiB，读不了（" + req.server + "）";
      return false;
    }
    if (read && parsed.is_object()) *obj = std::move(parsed);
  }
  if (e.code < 400) return true;
  std::string message = json::str(json::member(*obj, "error"));
  if (message.empty()) message = text::trim(t.body);
  if (message.empty()) message = statusText(e.code, t);
  *err = message;
  return false;
}

}  // namespace

Handle::~Handle() {
  if (multi != nullptr) curl->multi_cleanup(static_cast<CURLM*>(multi));
  if (easy != nullptr) curl->easy_cleanup(static_cast<CURL*>(easy));
}

void setTimeLimit(std::chrono::milliseconds limit) {
  long ms = static_cast<long>(limit.count());
  limitMs = std::clamp(ms, 1L, DefaultLimitMs);
}

bool exchange(const Request& req, json::Value* obj, std::string* err, long* status) {
  *obj = json::Value::object();
  if (status != nullptr) *status = 0;
  if (!loaded(err)) return false;
  std::string body = req.payload != nullptr ? json::writeCompact(*req.payload) : std::string();
  std::string base = req.server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + req.path;
  std::string scheme = schemeOf(url);
  std::string failPrefix =
      "连不上服务器（" + req.server + "）：" + methodWord(req.method) + " \"" + url + "\": ";
  if (scheme != "http" && scheme != "https") {
    *err = failPrefix + "unsupported protocol scheme \"" + scheme + "\"";
    return false;
  }
  if (!parseUrl(url, err)) return false;
  if (hasLineBreakOrNul(req.token)) {
    *err = failPrefix + "invalid header field value for \"Authorization\"";
    return false;
  }
  CURL* h = handle(req.handle);
  if (h == nullptr) {
    *err = failPrefix + "cannot initialise libcurl";
    return false;
  }
  curl->easy_reset(h);
  curl_slist* headers = nullptr;
  Transfer t;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  Options o{&req, &url, &scheme, &body, nullptr, &t, errorBuffer, req.cancel};
  bool ready = buildHeaders(req, &headers);
  o.headers = headers;
  if (!ready || !setOptions(h, o)) {
    curl->slist_free_all(headers);
    *err = failPrefix + "cannot set up the request";
    return false;
  }
  Handle* owner = req.handle != nullptr ? req.handle : sharedHandle;
  CURLcode rc = req.cancel != nullptr ? performCancellable(owner, h, *req.cancel) : curl->easy_perform(h);
  Ending e{rc, 0, errorBuffer};
  CURLcode infoRc = curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &e.code);
  // Nothing in the handle may point at this call's buffers once it returns.
  curl->easy_reset(h);
  curl->slist_free_all(headers);
  if (infoRc != CURLE_OK) e.code = 0;
  if (status != nullptr) *status = e.code;
  if (rc == CURLE_ABORTED_BY_CALLBACK && req.cancel != nullptr) {
    *err = Cancelled;
    return false;
  }
  return readOutcome(req, e, t, failPrefix, obj, err);
}

std::string queryEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (keep) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace client
