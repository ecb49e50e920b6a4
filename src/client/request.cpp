#include "client/request.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/loader.h"
#include "client/redirect.h"
#include "client/transfer.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace client {

namespace {

constexpr long DefaultLimitMs = 120000;
// A tenth redirect ends the exchange.
constexpr int MaxRedirects = 9;
long limitMs = DefaultLimitMs;

// One easy handle for the whole run: its connection cache is what lets the polls of watch reuse
// a kept-alive connection. libcurl is initialised only when the first exchange needs it.
const CurlApi* curl = nullptr;
CURL* sharedHandle = nullptr;

void releaseHandle() {
  curl->easy_cleanup(sharedHandle);
  sharedHandle = nullptr;
  curl->global_cleanup();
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

const char* reasonPhrase(long code) {
  struct Phrase {
    long code;
    const char* text;
  };
  static constexpr Phrase phrases[] = {
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const Phrase& p : phrases) {
    if (p.code == code) return p.text;
  }
  return "";
}

// "GET" reads as "Get" in the failure text.
std::string methodWord(std::string_view method) {
  std::string w(method);
  for (size_t i = 1; i < w.size(); ++i) w[i] = text::asciiLower(w[i]);
  return w;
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

// The header lines of every request, the bearer token only when withToken; false when the list
// cannot be built (*out then holds what was appended, for the caller to free).
bool buildHeaders(const Request& req, bool withToken, curl_slist** out) {
  const std::string userAgent = std::string("User-Agent: quilbo-bot/") + QUILBO_VERSION;
  std::string lines[] = {"Content-Type: application/json",
                         "Accept: application/json",
                         userAgent,
                         "Accept-Encoding: gzip",
                         "Expect:",
                         !withToken || req.token.empty() ? "" : "Authorization: Bearer " + req.token};
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    curl_slist* next = curl->slist_append(*out, line.c_str());
    if (next == nullptr) return false;
    *out = next;
  }
  return true;
}

// One request of an exchange: the first, or one that a redirect leads to.
struct Hop {
  std::string url;
  std::string method;
  std::string body;
};

struct Options {
  const Hop* hop;
  long timeoutMs;
  curl_slist* headers;
  Transfer* transfer;
  char* errorBuffer;
};

bool setOptions(CURL* h, const Options& o) {
  bool ok = true;
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl->easy_setopt(h, CURLOPT_URL, o.hop->url.c_str()));
  set(curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl->easy_setopt(h, CURLOPT_ERRORBUFFER, o.errorBuffer));
  set(curl->easy_setopt(h, CURLOPT_HTTPHEADER, o.headers));
  set(curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, o.timeoutMs));
  // Redirects are followed here, hop by hop, under the one rule of redirectStep.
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
  std::string caFile = envValue("SSL_CERT_FILE"), caDir = envValue("SSL_CERT_DIR");
  if (!caFile.empty()) set(curl->easy_setopt(h, CURLOPT_CAINFO, caFile.c_str()));
  if (!caDir.empty()) set(curl->easy_setopt(h, CURLOPT_CAPATH, caDir.c_str()));
  ok = ok && applyUpperCaseHttpProxy(h, schemeOf(o.hop->url));
  const std::string& m = o.hop->method;
  if (m == "GET") {
    set(curl->easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else {
    set(curl->easy_setopt(h, CURLOPT_POST, 1L));
    set(curl->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.hop->body.size())));
    set(curl->easy_setopt(h, CURLOPT_POSTFIELDS, o.hop->body.c_str()));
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
    // An HTML page (a captive portal, a proxy, a mistyped server) read as an empty object would
    // pass for the service's success; valid JSON of another kind and blanks keep that reading.
    bool blank = t.body.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!read && !blank && e.code < 400) {
      *err = "服务器的回答不是 JSON（" + std::to_string(e.code) + "，" + req.server + "）";
      return false;
    }
  }
  if (e.code < 400) return true;
  std::string message = json::str(json::member(*obj, "error"));
  if (message.empty()) message = text::trim(t.body);
  if (message.empty()) message = statusText(e.code, t);
  *err = message;
  return false;
}

// Performs one hop on h into *e, and puts in *next the absolute target of the answer's Location
// (empty when it has none); false when the request could not be set up.
bool performHop(CURL* h, const Request& req, bool withToken, Options o, Ending* e, std::string* next) {
  curl->easy_reset(h);
  curl_slist* headers = nullptr;
  bool ready = buildHeaders(req, withToken, &headers);
  o.headers = headers;
  if (!ready || !setOptions(h, o)) {
    curl->easy_reset(h);
    curl->slist_free_all(headers);
    return false;
  }
  *e = Ending{curl->easy_perform(h), 0, o.errorBuffer};
  if (curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &e->code) != CURLE_OK) e->code = 0;
  char* target = nullptr;
  next->clear();
  if (curl->easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) *next = target;
  // Nothing in the handle may point at this call's buffers once it returns.
  curl->easy_reset(h);
  curl->slist_free_all(headers);
  return true;
}

}  // namespace

void setTimeLimit(std::chrono::milliseconds limit) {
  long ms = static_cast<long>(limit.count());
  limitMs = std::clamp(ms, 1L, DefaultLimitMs);
}

bool exchange(const Request& req, json::Value* obj, std::string* err, long* status) {
  *obj = json::Value::object();
  if (status != nullptr) *status = 0;
  if (curl == nullptr) {
    curl = loadCurl(err);
    if (curl == nullptr) return false;
  }
  std::string base = req.server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  Hop hop{base + req.path, req.method,
          req.payload != nullptr ? json::writeCompact(*req.payload) : std::string()};
  std::string scheme = schemeOf(hop.url);
  std::string failPrefix =
      "连不上服务器（" + req.server + "）：" + methodWord(req.method) + " \"" + hop.url + "\": ";
  if (scheme != "http" && scheme != "https") {
    *err = failPrefix + "unsupported protocol scheme \"" + scheme + "\"";
    return false;
  }
  if (!parseUrl(hop.url, err)) return false;
  if (hasLineBreakOrNul(req.token)) {
    *err = failPrefix + "invalid header field value for \"Authorization\"";
    return false;
  }
  CURL* h = handle();
  if (h == nullptr) {
    *err = failPrefix + "cannot initialise libcurl";
    return false;
  }
  const std::string first = hop.url;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (int redirects = 0;; ++redirects) {
    Transfer t;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    // The time limit covers the whole exchange, every hop together.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    Options o{&hop, std::max(1L, static_cast<long>(left.count())), nullptr, &t, errorBuffer};
    Ending e{CURLE_OK, 0, errorBuffer};
    std::string next;
    // The token stays with the origin it was given for.
    if (!performHop(h, req, redirects == 0 || sameOrigin(hop.url, first), o, &e, &next)) {
      *err = failPrefix + "cannot set up the request";
      return false;
    }
    if (status != nullptr) *status = e.code;
    bool answered = (e.rc == CURLE_OK || endedAtBodyBound(e.rc, t)) && t.finalHeadersDone;
    if (!answered || !isRedirect(e.code) || next.empty()) return readOutcome(req, e, t, failPrefix, obj, err);
    if (redirects == MaxRedirects) {
      *err = failPrefix + "Maximum (" + std::to_string(MaxRedirects) + ") redirects followed";
      return false;
    }
    RedirectStep step = redirectStep(hop.method, !hop.body.empty(), e.code, hop.url, next);
    if (step.action == RedirectStep::Action::Refuse) {
      *err = failPrefix + step.reason;
      return false;
    }
    if (step.action == RedirectStep::Action::FollowAsGet) {
      hop.method = "GET";
      hop.body.clear();
    }
    hop.url = next;
  }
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
