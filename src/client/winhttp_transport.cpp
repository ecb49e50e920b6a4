// The WinHTTP back end of exchange (Windows): one hop at a time, WinHTTP's own redirect policy set
// to never (the front follows redirects by client/redirect's one rule, as with libcurl), the
// Location resolved here, and each request's proxy from client/winhttp_proxy under client/proxy's one rule,
// as the libcurl back end has it. gzip is asked for by the front's header and undone in Transfer, never by
// WinHTTP, so that the 8 MiB bound counts the same bytes on both.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <string>

#include "client/redirect.h"
#include "client/transport.h"
#include "client/winhttp_api.h"
#include "client/winhttp_call.h"
#include "client/winhttp_proxy.h"
#include "os/windows/wide.h"

namespace client {

namespace {

using Clock = std::chrono::steady_clock;
using os::narrow;
using os::widen;

// winhttp.dll's functions, from the first exchange on.
const WinHttpApi* http = nullptr;

struct Internet {
  HINTERNET h = nullptr;
  Internet() = default;
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (h != nullptr) http->closeHandle(h);
  }
};

// The URL's parts as WinHTTP takes them.
struct Target {
  std::string scheme;
  std::wstring host, pathAndQuery;
  INTERNET_PORT port = 0;
  bool secure = false;
};

bool crack(const std::string& url, Target* t) {
  std::wstring w = widen(url);
  URL_COMPONENTS c{};
  c.dwStructSize = sizeof c;
  c.dwHostNameLength = static_cast<DWORD>(-1);
  c.dwUrlPathLength = static_cast<DWORD>(-1);
  c.dwExtraInfoLength = static_cast<DWORD>(-1);
  c.dwSchemeLength = static_cast<DWORD>(-1);
  if (http->crackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &c) == 0 || c.dwHostNameLength == 0)
    return false;
  t->scheme = narrow(std::wstring(c.lpszScheme, c.dwSchemeLength));
  t->host.assign(c.lpszHostName, c.dwHostNameLength);
  t->pathAndQuery.assign(c.lpszUrlPath, c.dwUrlPathLength);
  t->pathAndQuery.append(c.lpszExtraInfo, c.dwExtraInfoLength);
  if (t->pathAndQuery.empty()) t->pathAndQuery = L"/";
  // The fragment is not sent.
  std::size_t hash = t->pathAndQuery.find(L'#');
  if (hash != std::wstring::npos) t->pathAndQuery.erase(hash);
  t->port = c.nPort;
  t->secure = c.nScheme == INTERNET_SCHEME_HTTPS;
  return true;
}

// WinHTTP's failures in English, in the words libcurl gives the same failures where it has them.
std::string reasonOf(DWORD code, const Target& t, long limitMs) {
  std::string host = narrow(t.host), port = std::to_string(t.port);
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "Operation timed out after " + std::to_string(limitMs) + " milliseconds";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Could not resolve host: " + host;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Failed to connect to " + host + " port " + port + ": Couldn't connect to server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "Connection reset: the connection with the server ended";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "Weird server reply: the answer is not HTTP";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return "SSL certificate problem: the server's certificate is not trusted for " + host;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "URL rejected: Malformed input to a URL function";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "Operation was aborted";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "Out of memory";
    default:
      return "WinHTTP error " + std::to_string(code);
  }
}

long remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<long>(left) : 0;
}

bool setDword(HINTERNET h, DWORD option, DWORD value) {
  return http->setOption(h, option, &value, sizeof value) != 0;
}

std::wstring headerBlock(const Outgoing& o) {
  std::string block;
  for (const std::string& line : o.headerLines) block += line + "\r\n";
  return widen(block);
}

std::wstring queryText(HINTERNET req, DWORD what) {
  DWORD size = 0;
  http->queryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                     WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return L"";
  std::wstring s(size / sizeof(wchar_t), L'\0');
  if (http->queryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, s.data(), &size, WINHTTP_NO_HEADER_INDEX) ==
      0) {
    return L"";
  }
  s.resize(size / sizeof(wchar_t));
  return s;
}

// Hands the answer's status line and headers to the transfer, line by line as libcurl would.
void passHeaders(HINTERNET req, Transfer* t) {
  std::string raw = narrow(queryText(req, WINHTTP_QUERY_RAW_HEADERS_CRLF));
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find("\r\n", start);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(start, end - start) + "\r\n";
    start = end + 2;
    if (line == "\r\n") continue;
    onHeader(line.data(), 1, line.size(), t);
  }
  char blank[] = "\r\n";
  onHeader(blank, 1, 2, t);
}

// Sends one hop and waits for its headers; false and *reason when that fails.
bool sendHop(const Outgoing& o, const Target& target, const WinHttpRoute& route, Internet* req,
             WinHttpCall* call, Clock::time_point deadline, std::string* reason) {
  setDword(req->h, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
  setDword(req->h, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_COOKIES);
  setProxyCredentials(req->h, route);
  int left = static_cast<int>(remainingMs(deadline));
  DWORD error = ERROR_WINHTTP_TIMEOUT;
  if (left == 0 || http->setTimeouts(req->h, left, left, left, left) == 0 || !call->listen(&error)) {
    *reason = reasonOf(error, target, o.limitMs);
    return false;
  }
  // The headers and the body are WinHTTP's to read until the request ends: they live as long as
  // its callbacks do.
  WinHttpPending& p = call->pending();
  p.headers = headerBlock(o);
  p.body = o.body;
  auto bodyLen = static_cast<DWORD>(p.body.size());
  void* body = p.body.empty() ? WINHTTP_NO_REQUEST_DATA : p.body.data();
  auto send = [&](HINTERNET h) {
    return http->sendRequest(h, p.headers.c_str(), static_cast<DWORD>(p.headers.size()), body, bodyLen,
                             bodyLen, call->context()) != 0;
  };
  auto receive = [](HINTERNET h) { return http->receiveResponse(h, nullptr) != 0; };
  if (!call->run(send, &error) || !call->run(receive, &error)) {
    *reason = reasonOf(error, target, o.limitMs);
    return false;
  }
  return true;
}

// Reads the body into the transfer until its end, the bound, or a failure.
Ending readBody(const Outgoing& o, Internet* req, WinHttpCall* call, const Target& target,
                Clock::time_point deadline, Transfer* t) {
  Ending e;
  WinHttpPending& p = call->pending();
  p.buf.assign(std::size_t{64} * 1024, '\0');
  for (;;) {
    DWORD left = static_cast<DWORD>(remainingMs(deadline));
    if (left == 0 || !setDword(req->h, WINHTTP_OPTION_RECEIVE_TIMEOUT, left)) {
      e.reason = reasonOf(ERROR_WINHTTP_TIMEOUT, target, o.limitMs);
      return e;
    }
    // The count arrives with the completion; asynchronous reads take no count pointer.
    auto read = [&](HINTERNET h) {
      return http->readData(h, p.buf.data(), static_cast<DWORD>(p.buf.size()), nullptr) != 0;
    };
    DWORD error = 0;
    if (!call->run(read, &error)) {
      e.reason = reasonOf(error, target, o.limitMs);
      return e;
    }
    DWORD n = p.bytes;
    if (n == 0) break;
    if (onBody(p.buf.data(), 1, n, t) != n) {
      e.reason = "Failure writing output to destination";
      return e;
    }
  }
  e.performed = true;
  return e;
}

}  // namespace

// Sessions are the run's (one per route, client/winhttp_proxy), so a caller's handle holds nothing of its own
// here.
Handle::~Handle() = default;

bool transportReady(std::string* err) {
  if (http == nullptr) http = winHttp(err);
  return http != nullptr;
}

bool readOrigin(const std::string& url, Origin* o, std::string* err) {
  Target t;
  if (!crack(url, &t)) {
    *err = "Malformed input to a URL function";
    return false;
  }
  *o = makeOrigin(t.scheme, narrow(t.host), "", t.port);
  return true;
}

bool resolveLocation(const std::string& url, const std::string& location, std::string* target) {
  *target = resolveReference(url, location);
  return true;
}

Ending perform(const Outgoing& o, Transfer* t) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(o.limitMs);
  Ending e;
  Target target;
  if (!crack(o.url, &target)) {
    e.reason = "URL rejected: Malformed input to a URL function";
    return e;
  }
  WinHttpRoute route;
  if (!winHttpRoute(o.url, target.secure, narrow(target.host), &route, &e.reason)) return e;
  Internet connect, req;
  connect.h = http->connect(route.session, target.host.c_str(), target.port, 0);
  if (connect.h == nullptr) {
    e.reason = reasonOf(GetLastError(), target, o.limitMs);
    return e;
  }
  std::wstring method = widen(o.method);
  req.h =
      http->openRequest(connect.h, method.c_str(), target.pathAndQuery.c_str(), nullptr, WINHTTP_NO_REFERER,
                        WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
  if (req.h == nullptr) {
    e.reason = reasonOf(GetLastError(), target, o.limitMs);
    return e;
  }
  WinHttpCall call(&req.h, o.req->scope.cancel, deadline);
  if (!sendHop(o, target, route, &req, &call, deadline, &e.reason)) {
    e.cancelled = call.fired();
    return e;
  }
  DWORD code = 0, size = sizeof code;
  http->queryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                     WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX);
  passHeaders(req.h, t);
  Ending body = readBody(o, &req, &call, target, deadline, t);
  body.cancelled = call.fired();
  body.code = static_cast<long>(code);
  return body;
}

}  // namespace client
