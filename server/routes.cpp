#include "server/routes.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

#include "server/handlers.h"

namespace server {

namespace {

using AuthedHandler = void (*)(Store&, const User&, const Request&, Response&);

// The handlers of every endpoint but register and login begin here: the caller from its token.
template <AuthedHandler H>
void authed(Store& store, const Request& req, Response& res) {
  User me;
  if (!authenticate(store, req, res, &me)) return;
  H(store, me, req, res);
}

constexpr Route Routes[] = {
    {"POST", "/api/register", handleRegister, Cost::PasswordHash},
    {"POST", "/api/login", handleLogin, Cost::PasswordHash},
    {"POST", "/api/logout", authed<handleLogout>, Cost::Light},
    {"GET", "/api/me", authed<handleMe>, Cost::Light},
    {"GET", "/api/users/search", authed<handleSearch>, Cost::Light},
    {"GET", "/api/friends", authed<handleFriendsList>, Cost::Light},
    {"POST", "/api/friends", authed<handleFriendsAdd>, Cost::Light},
    {"POST", "/api/bot/say", authed<handleSay>, Cost::Light},
    {"POST", "/api/bot/report", authed<handleReport>, Cost::Light},
    {"GET", "/api/bot/threads", authed<handleThreads>, Cost::Light},
    {"GET", "/api/bot/inbox", authed<handleInbox>, Cost::Light},
};

std::string loggable(std::string_view s) {
  std::string out(s.substr(0, 200));
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = '?';
  }
  return out.empty() ? "-" : out;
}

}  // namespace

const Route* findRoute(std::string_view method, std::string_view path) {
  for (const Route& r : Routes) {
    if (r.method == method && r.path == path) return &r;
  }
  return nullptr;
}

void dispatch(Store& store, const Route* route, const Request& req, Response& res) {
  if (route == nullptr) return answerStatus(res, 404);
  // The JSON values and the standard library may throw (out of memory); this is their edge.
  try {
    route->handler(store, req, res);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "handler failed: %s\n", e.what());
    answerStatus(res, 500);
  } catch (...) {
    answerStatus(res, 500);
  }
}

void answerStatus(Response& res, int status) {
  switch (status) {
    case 400: return sendError(res, 400, "请求看不懂");
    case 404: return sendError(res, 404, "没有这个接口");
    case 413: return sendError(res, 413, "请求太大了（最多 1 MiB）");
    case 429: return sendError(res, 429, "发得太快了，稍后再试");
    case 431: return sendError(res, 431, "请求头太大了");
    case 503: return sendError(res, 503, "服务器正忙，稍后再试");
    default:
      if (status >= 500) return sendError(res, status, "服务器出错了，稍后再试");
      return sendError(res, status, "请求不对");
  }
}

void logRequest(std::string_view method, std::string_view path, int status, long long ms) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  char when[32] = "?";
  if (gmtime_r(&t, &tm) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::fprintf(stderr, "%s %s %s %d %lldms\n", when, loggable(method).c_str(), loggable(path).c_str(), status, ms);
}

}  // namespace server
