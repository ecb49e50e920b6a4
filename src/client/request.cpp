#include "client/request.h"

#include <algorithm>
#include <string>
#include <vector>

#include "client/transfer.h"
#include "client/transport.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace client {

namespace {

constexpr long DefaultLimitMs = 120000;
long limitMs = DefaultLimitMs;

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

bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The header lines of every request, Authorization last and only with a token.
std::vector<std::string> headerLines(const Request& req) {
  std::vector<std::string> lines = {"Content-Type: application/json", "Accept: application/json",
                                    std::string("User-Agent: quilbo-bot/") + QUILBO_VERSION,
                                    "Accept-Encoding: gzip"};
  if (!req.token.empty()) lines.push_back("Authorization: Bearer " + req.token);
  return lines;
}

std::string statusText(long code, const Transfer& t) {
  std::string s = std::to_string(code);
  std::string reason = t.lineCode == code && !t.reason.empty() ? t.reason : std::string(reasonPhrase(code));
  if (!reason.empty()) s += " " + reason;
  return s;
}

// Turns what arrived into the response object and the outcome of exchange.
bool readOutcome(const Request& req, const Ending& e, const Transfer& t, const std::string& failPrefix,
                 json::Value* obj, std::string* err) {
  bool cutAtBound = t.cut && t.finalHeadersDone;
  // An answer cut off by the peer (mid-headers, mid-body, a broken gzip stream) is a failed
  // exchange, not a success with what happened to arrive.
  if (e.performed && !t.finalHeadersDone) {
    *err = failPrefix + "the connection closed before the answer's headers were complete";
    return false;
  }
  if (e.performed && t.gzip && !t.zEnded && !t.cut) {
    *err = failPrefix + "gzip: unexpected EOF";
    return false;
  }
  if (!e.performed && !cutAtBound) {
    *err = failPrefix + (!t.zError.empty() ? t.zError : e.reason);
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

void setTimeLimit(std::chrono::milliseconds limit) {
  long ms = static_cast<long>(limit.count());
  limitMs = std::clamp(ms, 1L, DefaultLimitMs);
}

bool exchange(const Request& req, json::Value* obj, std::string* err, long* status) {
  *obj = json::Value::object();
  if (status != nullptr) *status = 0;
  if (!transportReady(err)) return false;
  Outgoing o;
  o.req = &req;
  o.body = req.payload != nullptr ? json::writeCompact(*req.payload) : std::string();
  std::string base = req.server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  o.url = base + req.path;
  o.scheme = schemeOf(o.url);
  std::string failPrefix =
      "连不上服务器（" + req.server + "）：" + methodWord(req.method) + " \"" + o.url + "\": ";
  if (o.scheme != "http" && o.scheme != "https") {
    *err = failPrefix + "unsupported protocol scheme \"" + o.scheme + "\"";
    return false;
  }
  if (!checkUrl(o.url, err)) return false;
  if (hasLineBreakOrNul(req.token)) {
    *err = failPrefix + "invalid header field value for \"Authorization\"";
    return false;
  }
  o.headerLines = headerLines(req);
  o.limitMs = limitMs;
  Transfer t;
  Ending e = perform(o, &t);
  if (status != nullptr) *status = e.code;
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
