#include "server/routes.h"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "server/auth.h"
#include "server/handlers.h"
#include "server/http.h"
#include "text/utf8.h"
#include "text/ascii.h"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

// Each request is handled start to end on one worker thread, so the start time can live here
// between the pre-routing hook and the logger.
thread_local Clock::time_point requestStart{};

// Only the path goes to the log, with control bytes blanked so a request cannot forge log lines.
std::string loggablePath(const std::string& path) {
  std::string out = path.substr(0, 200);
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = '?';
  }
  return out.empty() ? "-" : out;
}

void logRequest(const httplib::Request& req, const httplib::Response& res) {
  long long ms = 0;
  if (requestStart != Clock::time_point{}) {
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - requestStart).count();
  }
  requestStart = Clock::time_point{};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  char when[32] = "?";
  if (gmtime_r(&t, &tm) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::fprintf(stderr, "%s %s %s %d %lldms\n", when, loggablePath(req.method).c_str(),
               loggablePath(req.path).c_str(), res.status, ms);
}

httplib::Server::HandlerResponse errorAnswer(const httplib::Request&, httplib::Response& res) {
  // Handlers write their own error bodies; this fills in the ones the library produces.
  if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
  switch (res.status) {
    case 404: sendError(res, 404, "没有这个接口"); break;
    case 405: sendError(res, 405, "这个接口不支持这种请求方法"); break;
    case 413: sendError(res, 413, "请求太大了（最多 1 MiB）"); break;
    case 400: sendError(res, 400, "请求看不懂"); break;
    default:
      if (res.status >= 500) {
        sendError(res, res.status, "服务器出错了，稍后再试");
      } else {
        sendError(res, res.status, "请求不对");
      }
  }
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

void sendJSON(httplib::Response& res, int status, const client::Value& v) {
  res.status = status;
  res.set_content(client::writeCompact(v), "application/json; charset=utf-8");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
  client::Value v = client::Value::object();
  v["error"] = message;
  sendJSON(res, status, v);
}

void storeFailed(httplib::Response& res, const std::string& err) {
  std::fprintf(stderr, "storage error: %s\n", err.c_str());
  sendError(res, 500, "服务器出错了，稍后再试");
}

bool readBody(const httplib::Request& req, httplib::Response& res, client::Value* body) {
  std::string err;
  if (!client::parseJSON(req.body, body, &err) || !body->is_object()) {
    sendError(res, 400, "请求体得是一个 JSON 对象");
    return false;
  }
  return true;
}

bool textMember(const client::Value& body, const char* key, bool required, std::string* out, std::string* msg) {
  const client::Value& v = client::member(body, key);
  out->clear();
  if (v.is_null()) {
    if (!required) return true;
    *msg = std::string("缺少 ") + key;
    return false;
  }
  if (!v.is_string()) {
    *msg = std::string(key) + " 得是字符串";
    return false;
  }
  *out = v.get_ref<const std::string&>();
  return true;
}

namespace {

std::string decodeQueryPart(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = -1, lo = -1;
    if (s[i] == '%' && i + 2 < s.size()) {
      hi = text::hexValue(s[i + 1]);
      lo = text::hexValue(s[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

}  // namespace

std::string queryParam(const httplib::Request& req, std::string_view key, bool* present) {
  // The library's own parameters keep + as it is, but clients escape spaces as +.
  if (present != nullptr) *present = false;
  std::string_view target = req.target;
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string();
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (decodeQueryPart(pair.substr(0, eq)) != key) continue;
    if (present != nullptr) *present = true;
    return eq == std::string_view::npos ? std::string() : decodeQueryPart(pair.substr(eq + 1));
  }
  return std::string();
}

bool authenticate(Store& store, const httplib::Request& req, httplib::Response& res, User* me, std::string* digest) {
  std::string token = bearerToken(req.get_header_value("Authorization"));
  if (token.empty()) {
    sendError(res, 401, "要先登录");
    return false;
  }
  std::string d = tokenDigest(token);
  bool found = false;
  std::string err;
  if (!store.userForToken(d, me, &found, &err)) {
    storeFailed(res, err);
    return false;
  }
  if (!found) {
    sendError(res, 401, "登录失效了，重新登录一下");
    return false;
  }
  if (digest != nullptr) *digest = d;
  return true;
}

std::string bareName(std::string_view name) {
  std::string s = text::trim(name);
  if (!s.empty() && s.front() == '@') s.erase(0, 1);
  return s;
}

bool validUsername(std::string_view name) {
  if (name.size() < 4 || name.size() > 20) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string userId(std::int64_t id) { return "u_" + std::to_string(id); }

std::int64_t parseUserId(std::string_view text) {
  if (text.substr(0, 2) == "u_") text.remove_prefix(2);
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || id <= 0) return 0;
  return id;
}

std::string charId(std::string_view a, std::string_view b) {
  std::string x = nameKey(a), y = nameKey(b);
  if (y < x) std::swap(x, y);
  return "dm:" + x + ":" + y;
}

client::Value userJSON(const User& u) {
  client::Value v = client::Value::object();
  v["id"] = userId(u.id);
  v["username"] = u.username;
  v["nickname"] = u.nickname;
  v["isBot"] = u.isBot;
  v["botAbout"] = u.about;
  v["botOwner"] = u.owner;
  return v;
}

client::Value messageJSON(const Message& m) {
  client::Value v = client::Value::object();
  v["id"] = "m_" + std::to_string(m.id);
  v["from"] = m.from.username;
  v["name"] = m.from.nickname;
  v["isBot"] = m.from.isBot;
  v["to"] = m.toName;
  v["kind"] = m.kind;
  v["content"] = m.content;
  v["at"] = static_cast<double>(m.at);
  v["charId"] = charId(m.from.username, m.toName);
  if (!m.task.empty()) v["task"] = m.task;
  if (!m.status.empty()) v["status"] = m.status;
  return v;
}

void installRoutes(httplib::Server& svr, Store& store) {
  using Handler = void (*)(Store&, const httplib::Request&, httplib::Response&);
  auto bind = [&store](Handler h) {
    return [&store, h](const httplib::Request& req, httplib::Response& res) { h(store, req, res); };
  };
  svr.Post("/api/register", bind(handleRegister));
  svr.Post("/api/login", bind(handleLogin));
  // Logout has no body; a client that posts without Content-Length must not make the library wait
  // for one until its read time-out, so the body is read only when the headers announce it.
  svr.Post("/api/logout", [&store](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      reader([](const char*, std::size_t) { return true; });
    }
    handleLogout(store, req, res);
  });
  svr.Get("/api/me", bind(handleMe));
  svr.Get("/api/users/search", bind(handleSearch));
  svr.Get("/api/friends", bind(handleFriendsList));
  svr.Post("/api/friends", bind(handleFriendsAdd));
  svr.Post("/api/bot/say", bind(handleSay));
  svr.Post("/api/bot/report", bind(handleReport));
  svr.Get("/api/bot/threads", bind(handleThreads));
  svr.Get("/api/bot/inbox", bind(handleInbox));

  svr.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    requestStart = Clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_error_handler(httplib::Server::HandlerWithResponse(errorAnswer));
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    sendError(res, 500, "服务器出错了，稍后再试");
  });
  svr.set_logger(logRequest);
  svr.set_payload_max_length(MaxBody);
}

}  // namespace server
