#include "client/request.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/utf8.h"
#include "text/ascii.h"

namespace client {

namespace {

constexpr long DefaultLimitMs = 120000;
constexpr std::size_t MaxBody = 8388608;
long limitMs = DefaultLimitMs;

// One easy handle for the whole run: its connection cache is what lets the polls of watch reuse
// a kept-alive connection. libcurl is initialised only when the first exchange needs it.
CURL* sharedHandle = nullptr;

void releaseHandle() {
  curl_easy_cleanup(sharedHandle);
  sharedHandle = nullptr;
  curl_global_cleanup();
}

CURL* handle() {
  if (sharedHandle != nullptr) return sharedHandle;
  CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return nullptr;
  sharedHandle = curl_easy_init();
  if (sharedHandle == nullptr) {
    curl_global_cleanup();
    return nullptr;
  }
  if (std::atexit(releaseHandle) != 0) {
    // Without the hook the handle simply lives until the process ends.
  }
  return sharedHandle;
}

// The body is un-gzipped here rather than by libcurl, which takes a gzip stream that stops
// halfway for a complete answer.
struct Transfer {
  std::string body;
  bool cut = false;
  long lineCode = 0;
  std::string reason;
  bool redirectPending = false;
  bool finalHeadersDone = false;  // the headers of a response that will not be followed arrived
  bool gzip = false;              // the final response came with Content-Encoding: gzip
  bool zStarted = false, zEnded = false;
  std::string zError;             // why the gzip stream could not be read
  z_stream z{};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (zStarted) inflateEnd(&z);
  }
};

// Appends up to the 8 MiB bound; false once the bound is reached.
bool keep(Transfer* t, const char* data, size_t n) {
  size_t room = MaxBody - t->body.size();
  if (n > room) {
    t->body.append(data, room);
    t->cut = true;
    return false;
  }
  t->body.append(data, n);
  return true;
}

bool inflateInto(Transfer* t, char* data, size_t n) {
  if (!t->zStarted) {
    if (inflateInit2(&t->z, 16 + MAX_WBITS) != Z_OK) {
      t->zError = "gzip: cannot start decompressing";
      return false;
    }
    t->zStarted = true;
  }
  t->z.next_in = reinterpret_cast<Bytef*>(data);
  t->z.avail_in = static_cast<uInt>(n);
  char out[16384];
  while (t->z.avail_in > 0 && !t->zEnded) {
    t->z.next_out = reinterpret_cast<Bytef*>(out);
    t->z.avail_out = sizeof out;
    int zrc = inflate(&t->z, Z_NO_FLUSH);
    if (zrc != Z_OK && zrc != Z_STREAM_END && zrc != Z_BUF_ERROR) {
      t->zError = std::string("gzip: ") + (t->z.msg != nullptr ? t->z.msg : "invalid compressed data");
      return false;
    }
    if (!keep(t, out, sizeof out - t->z.avail_out)) return false;
    if (zrc == Z_STREAM_END) t->zEnded = true;
    if (zrc == Z_BUF_ERROR) break;
  }
  return true;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  bool more = t->gzip ? inflateInto(t, data, n) : keep(t, data, n);
  // Taking less than offered makes libcurl stop with CURLE_WRITE_ERROR: the end of reading.
  return more ? n : 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->finalHeadersDone = false;
    t->redirectPending = false;
    t->gzip = false;
    t->reason.clear();
    t->lineCode = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string code(rest.substr(0, sp2));
      t->lineCode = std::strtol(code.c_str(), nullptr, 10);
      if (sp2 != std::string_view::npos) t->reason = text::trim(rest.substr(sp2 + 1));
    }
  } else if (line.empty()) {
    bool interim = t->lineCode >= 100 && t->lineCode < 200;
    t->finalHeadersDone = !interim && !t->redirectPending;
  } else if (text::startsWithNoCase(line, "content-encoding:")) {
    std::string value = text::trim(line.substr(17));
    t->gzip = value == "gzip" || value == "x-gzip" || value == "GZIP";
  } else if (text::startsWithNoCase(line, "location:") && t->lineCode >= 300 && t->lineCode < 400 && t->lineCode != 304) {
    t->redirectPending = true;
  }
  return n;
}

const char* reasonPhrase(long code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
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
  while (i < url.size() && (alpha(url[i]) || digit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.')) ++i;
  if (i >= url.size() || url[i] != ':') return "";
  return text::asciiLower(url.substr(0, i));
}

// Parses the URL as libcurl will; false and the parser's own text when it cannot.
bool parseUrl(const std::string& url, std::string* err) {
  CURLU* u = curl_url();
  if (u == nullptr) {
    *err = "out of memory";
    return false;
  }
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) {
    *err = curl_url_strerror(uc);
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
  if (scheme != "http" || !envValue("http_proxy").empty() || std::getenv("REQUEST_METHOD") != nullptr) return true;
  std::string proxy = envValue("HTTP_PROXY");
  if (proxy.empty()) return true;
  if (curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str()) != CURLE_OK) return false;
  std::string noProxy = envValue("NO_PROXY");
  if (noProxy.empty()) noProxy = envValue("no_proxy");
  if (!noProxy.empty() && curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str()) != CURLE_OK) return false;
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
};

bool setOptions(CURL* h, const Options& o) {
  bool ok = true;
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, o.url->c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, o.errorBuffer));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, o.headers));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limitMs));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 9L));
  set(curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  set(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, o.transfer));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, o.transfer));
  std::string caFile = envValue("SSL_CERT_FILE"), caDir = envValue("SSL_CERT_DIR");
  if (!caFile.empty()) set(curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str()));
  if (!caDir.empty()) set(curl_easy_setopt(h, CURLOPT_CAPATH, caDir.c_str()));
  ok = ok && applyUpperCaseHttpProxy(h, *o.scheme);
  const std::string& m = o.req->method;
  if (m == "GET") {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else {
    // CURLOPT_POST rather than a custom method, so that 301, 302 and 303 turn the POST into a GET.
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body->size())));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, o.body->c_str()));
    if (m != "POST") set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str()));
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

}  // namespace

void setTimeLimit(std::chrono::milliseconds limit) {
  long ms = static_cast<long>(limit.count());
  limitMs = std::clamp(ms, 1L, DefaultLimitMs);
}

bool exchange(const Request& req, Value* obj, std::string* err) {
  *obj = Value::object();
  std::string body = req.payload != nullptr ? writeCompact(*req.payload) : std::string();
  std::string base = req.server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + req.path;
  std::string scheme = schemeOf(url);
  std::string failPrefix = "连不上服务器（" + req.server + "）：" + methodWord(req.method) + " \"" + url + "\": ";
  if (scheme != "http" && scheme != "https") {
    *err = failPrefix + "unsupported protocol scheme \"" + scheme + "\"";
    return false;
  }
  if (!parseUrl(url, err)) return false;
  if (hasLineBreakOrNul(req.token)) {
    *err = failPrefix + "invalid header field value for \"Authorization\"";
    return false;
  }
  CURL* h = handle();
  if (h == nullptr) {
    *err = failPrefix + "cannot initialise libcurl";
    return false;
  }
  curl_easy_reset(h);

  const std::string userAgent = std::string("User-Agent: quilbo-bot/") + QUILBO_VERSION;
  const std::string auth = "Authorization: Bearer " + req.token;
  curl_slist* headers = nullptr;
  bool listOk = true;
  for (const std::string& line : {std::string("Content-Type: application/json"), std::string("Accept: application/json"),
                                  userAgent, std::string("Accept-Encoding: gzip"), std::string("Expect:")}) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next == nullptr) listOk = false;
    else headers = next;
  }
  if (!req.token.empty()) {
    curl_slist* next = curl_slist_append(headers, auth.c_str());
    if (next == nullptr) listOk = false;
    else headers = next;
  }
  Transfer t;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  Options o{&req, &url, &scheme, &body, headers, &t, errorBuffer};
  if (!listOk || !setOptions(h, o)) {
    curl_slist_free_all(headers);
    *err = failPrefix + "cannot set up the request";
    return false;
  }
  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  CURLcode infoRc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // Nothing in the handle may point at this call's buffers once it returns.
  curl_easy_reset(h);
  curl_slist_free_all(headers);
  if (infoRc != CURLE_OK) code = 0;
  // An answer cut off by the peer (mid-headers, mid-body, a broken gzip stream) is a failed
  // exchange, not a success with what happened to arrive.
  if (rc == CURLE_OK && !t.finalHeadersDone) {
    *err = failPrefix + "the connection closed before the answer's headers were complete";
    return false;
  }
  if (rc == CURLE_OK && t.gzip && !t.zEnded && !t.cut) {
    *err = failPrefix + "gzip: unexpected EOF";
    return false;
  }
  if (rc != CURLE_OK && !endedAtBodyBound(rc, t)) {
    std::string reason = !t.zError.empty()       ? t.zError
                         : errorBuffer[0] != '\0' ? std::string(errorBuffer)
                                                  : std::string(curl_easy_strerror(rc));
    *err = failPrefix + reason;
    return false;
  }
  if (!t.body.empty()) {
    Value parsed;
    std::string parseErr;
    if (parseJSON(t.body, &parsed, &parseErr) && parsed.is_object()) *obj = std::move(parsed);
  }
  if (code < 400) return true;
  std::string message = str(member(*obj, "error"));
  if (message.empty()) message = text::trim(t.body);
  if (message.empty()) message = statusText(code, t);
  *err = message;
  return false;
}

std::string queryEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~';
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
