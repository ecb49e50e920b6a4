#include "server/routes.h"

#include <cstdio>
#include <exception>
#include <string>

#include "server/auth.h"
#include "server/handlers.h"
#include "server/toolkit.h"

namespace server {

namespace {

using AuthedHandler = void (*)(Store&, const User&, const Request&, Response&);

// The handlers of every endpoint but register and login: the caller was found from its token.
template <AuthedHandler H>
void authed(Store& store, const Request& req, Response& res) {
  H(store, req.caller, req, res);
}

// Body bounds: a say or report of 4,000 characters, each written as escapes, with its task and
// members; a sign-up's members at their longest; a few KiB where a route takes little or nothing.
constexpr std::size_t SayBody = std::size_t{64} * 1024;
constexpr std::size_t SignUpBody = std::size_t{16} * 1024;
constexpr std::size_t SmallBody = std::size_t{4} * 1024;

constexpr Route Routes[] = {
    {"POST", "/api/register", handleRegister, Cost::PasswordHash, false, SignUpBody, nullptr},
    {"POST", "/api/login", handleLogin, Cost::PasswordHash, false, SmallBody, nullptr},
    {"POST", "/api/logout", authed<handleLogout>, Cost::Write, true, SmallBody, nullptr},
    {"GET", "/api/me", authed<handleMe>, Cost::Light, true, SmallBody, nullptr},
    {"GET", "/api/users/search", authed<handleSearch>, Cost::Light, true, SmallBody, nullptr},
    {"GET", "/api/friends", authed<handleFriendsList>, Cost::Light, true, SmallBody, nullptr},
    {"POST", "/api/friends", authed<handleFriendsAdd>, Cost::Write, true, SmallBody, nullptr},
    {"POST", "/api/bot/say", authed<handleSay>, Cost::Write, true, SayBody, nullptr},
    {"POST", "/api/bot/report", authed<handleReport>, Cost::Write, true, SayBody, nullptr},
    {"GET", "/api/bot/threads", authed<handleThreads>, Cost::Light, true, SmallBody, nullptr},
    {"GET", "/api/bot/inbox", authed<handleInbox>, Cost::Light, true, SmallBody, inboxHold},
};
static_assert(SayBody <= MaxBody && SignUpBody <= MaxBody);

// Runs one step of answering on a worker: the JSON values and the standard library may throw
// (out of memory), and this is their edge, so that the step's answer becomes 500.
template <class Step>
void guarded(Response& res, const Step& step) {
  try {
    step();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "handler failed: %s\n", e.what());
    answerStatus(res, 500);
  } catch (...) {
    answerStatus(res, 500);
  }
}

}  // namespace

std::span<const Route> routes() { return Routes; }

const Route* findRoute(std::string_view method, std::string_view path) {
  for (const Route& r : Routes) {
    if (r.method == method && r.path == path) return &r;
  }
  return nullptr;
}

std::string allowedMethods(std::string_view path) {
  std::string out;
  for (const Route& r : Routes) {
    if (r.path != path) continue;
    if (!out.empty()) out += ", ";
    out += r.method;
  }
  return out;
}

bool showsToken(const Route& route, const Request& req, Response& res) {
  if (!route.authed || !bearerToken(req.header("authorization")).empty()) return true;
  sendError(res, 401, "要先登录");
  return false;
}

bool findCaller(Store& store, const Route& route, Request& req, Response& res) {
  if (!route.authed) return true;
  bool known = false;
  guarded(res, [&] {
    bool found = false;
    std::string err;
    if (!store.userForToken(tokenDigest(bearerToken(req.header("authorization"))), &req.caller, &found, &err))
      return storeFailed(res, err);
    if (!found) return sendError(res, 401, "登录失效了，重新登录一下");
    known = true;
  });
  return known;
}

void dispatch(Store& store, const Route& route, const Request& req, Response& res) {
  guarded(res, [&] { route.handler(store, req, res); });
}

}  // namespace server
