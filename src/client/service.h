#pragma once
// The service contract: every path and request body the client sends, in one place.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

namespace client::service {

inline constexpr const char* RegisterPath = "/api/register";
inline constexpr const char* LoginPath = "/api/login";
inline constexpr const char* LogoutPath = "/api/logout";
inline constexpr const char* MePath = "/api/me";
inline constexpr const char* FriendsPath = "/api/friends";
inline constexpr const char* SayPath = "/api/bot/say";
inline constexpr const char* ReportPath = "/api/bot/report";
inline constexpr const char* ThreadsPath = "/api/bot/threads";

// The fields of a registration, each sent as typed.
struct Registration {
  std::string username, password, nickname, about, owner, gender, city, country, lang;
};

// The body of POST /api/register: the fields, kind "bot" and agree true.
json::Value registerBody(const Registration& r);
// The body of POST /api/login.
json::Value loginBody(std::string_view username, std::string_view password);
// GET /api/users/search?q= with the query escaped.
std::string searchPath(std::string_view query);
// The body of POST /api/friends; userId is always a string.
json::Value addFriendBody(std::string_view userId, std::string_view rel);
// The body of POST /api/bot/say.
json::Value sayBody(std::string_view to, std::string_view text, std::string_view task);
// The body of POST /api/bot/report.
json::Value reportBody(std::string_view to, std::string_view task, std::string_view status,
                       std::string_view text);
// GET /api/bot/inbox?since=N; with onlyFrom, &to= and the escaped name (which may be empty).
std::string inboxPath(std::int64_t since, bool onlyFrom, std::string_view name);
// GET /api/bot/inbox?after=NEXT with the id cursor escaped, &wait=S when waitSeconds is above 0,
// and &to= as inboxPath.
std::string inboxAfterPath(std::string_view next, int waitSeconds, bool onlyFrom, std::string_view name);

}  // namespace client::service
