#include "client/request.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "client/redirect.h"
#include "client/transfer.h"
#include "client/transport.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace client {

namespace {

constexpr long DefaultLimitMs = 120000;
long limitMs = DefaultLimitMs;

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

bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The header lines of every request into *o, the bearer token last and only when withToken.
void putHeaders(const Request& req, bool withToken, Outgoing* o) {
  o->headerLines = {"Content-Type: application/json", "Accept: application/json",
                    std::string("User-Agent: quilbo-bot/") + QUILBO_VERSION, "Accept-Encoding: gzip"};
  o->withToken = withToken && !req.token.empty();
  if (o->withToken) o->headerLines.push_back("Authorization: Bearer " + req.token);
}

// True when the transfer ended because the body reached the 8 MiB bound: the cut is not an error.
bool endedAtBodyBound(const Transfer& t) { return t.cut && t.finalHeadersDone; }

std::string statusText(long code, const Transfer& t) {
  std::string s = std::to_string(code);
  std::string reason = t.lineCode == code && !t.reason.empty() ? t.reason : std::string(reasonPhrase(code));
  if (!reason.empty()) s += " " + reason;
  return s;
}

// Turns what arrived into the response object and the outcome of exchange.
bool readOutcome(const Request& req, const Ending& e, const Transfer& t, const std::string& failPrefix,
                 json::Value* obj, std::string* err) {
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
  if (!e.performed && !endedAtBodyBound(t)) {
    *err = failPrefix + (!t.zError.empty() ? t.zError : e.reason);
    return false;
  }
  // What a 3xx that is not followed (no Location, or a status never followed) carries is no answer
  // of the service's, whatever its body says.
  if (e.code >= 300 && e.code < 400) {
    *err = "服务器的回答是没有跟随的 3xx（" + std::to_string(e.code) + "，" + req.server + "）";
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

}  // namespace

RedirectStep followStep(std::string_view method, bool hasBody, long status, const std::string& url,
                        const Origin& from, const std::string& location, std::string* next, Origin* to) {
  // The origins that decide are the back end's own reading of the URLs it connects to.
  Hop hop{method, hasBody, status, url, from, location, false, {}};
  std::string unread;
  hop.targetRead = resolveLocation(url, location, next) && readOrigin(*next, &hop.to, &unread);
  *to = hop.to;
  return redirectStep(hop);
}

void setTimeLimit(std::chrono::milliseconds limit) {
  long ms = static_cast<long>(limit.count());
  limitMs = std::clamp(ms, 1L, DefaultLimitMs);
}

bool exchange(const Request& req, json::Value* obj, std::string* err, long* status) {
  *obj = json::Value::object();
  if (status != nullptr) *status = 0;
  if (!transportReady(err)) return false;
  std::string base = req.server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  Outgoing o;
  o.req = &req;
  o.url = base + req.path;
  o.method = req.method;
  o.body = req.payload != nullptr ? json::writeCompact(*req.payload) : std::string();
  std::string scheme = schemeOf(o.url);
  std::string failPrefix =
      "连不上服务器（" + req.server + "）：" + methodWord(req.method) + " \"" + o.url + "\": ";
  if (scheme != "http" && scheme != "https") {
    *err = failPrefix + "unsupported protocol scheme \"" + scheme + "\"";
    return false;
  }
  Origin first;
  if (!readOrigin(o.url, &first, err)) return false;
  if (hasLineBreakOrNul(req.token)) {
    *err = failPrefix + "invalid header field value for \"Authorization\"";
    return false;
  }
  Origin here = first;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  // Redirects are followed here, hop by hop, under the one rule of redirectStep, whichever back end
  // moves the bytes.
  for (int redirects = 0;; ++redirects) {
    Transfer t;
    // The time limit covers the whole exchange, every hop together.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    o.limitMs = std::max(1L, static_cast<long>(left.count()));
    // The token stays with the origin it was given for.
    putHeaders(req, here == first, &o);
    Ending e = perform(o, &t);
    if (status != nullptr) *status = e.code;
    if (e.cancelled) {
      *err = Cancelled;
      return false;
    }
    bool answered = (e.performed || endedAtBodyBound(t)) && t.finalHeadersDone;
    if (!answered || !isRedirect(e.code) || t.location.empty())
      return readOutcome(req, e, t, failPrefix, obj, err);
    if (redirects == MaxRedirects) {
      *err = failPrefix + "Maximum (" + std::to_string(MaxRedirects) + ") redirects followed";
      return false;
    }
    std::string next;
    Origin to;
    RedirectStep step = followStep(o.method, !o.body.empty(), e.code, o.url, here, t.location, &next, &to);
    if (step.action == RedirectStep::Action::Refuse) {
      *err = failPrefix + step.reason;
      return false;
    }
    if (step.action == RedirectStep::Action::FollowAsGet) {
      o.method = "GET";
      o.body.clear();
    }
    o.url = next;
    here = to;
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
