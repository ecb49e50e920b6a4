/*
 * Builds the paths and JSON bodies the client sends to the service; each function only assembles
 * values, and the caller hands the result to exchange as a Request's path or payload.
 */
#include "client/service.h"

#include "client/request.h"

namespace client::service {

namespace {

// Copies the view into a std::string so the JSON value owns its text, and the views passed in need
// not outlive the body.
json::Value text(std::string_view s) { return json::Value(std::string(s)); }

}  // namespace

json::Value registerBody(const Registration& r) {
  json::Value v = json::Value::object();
  v["username"] = r.username;
  v["password"] = r.password;
  v["nickname"] = r.nickname;
  // kind and agree are fixed, not taken from the Registration; the other fields go out as typed,
  // empty ones included.
  v["kind"] = "bot";
  v["about"] = r.about;
  v["owner"] = r.owner;
  v["gender"] = r.gender;
  v["city"] = r.city;
  v["country"] = r.country;
  v["lang"] = r.lang;
  v["agree"] = true;
  return v;
}

json::Value loginBody(std::string_view username, std::string_view password) {
  json::Value v = json::Value::object();
  v["username"] = text(username);
  v["password"] = text(password);
  return v;
}

std::string searchPath(std::string_view query) { return "/api/users/search?q=" + queryEscape(query); }

json::Value addFriendBody(std::string_view userId, std::string_view rel) {
  json::Value v = json::Value::object();
  v["userId"] = text(userId);
  v["rel"] = text(rel);
  return v;
}

json::Value sayBody(std::string_view to, std::string_view textValue, std::string_view task) {
  json::Value v = json::Value::object();
  v["to"] = text(to);
  v["text"] = text(textValue);
  v["task"] = text(task);
  return v;
}

json::Value reportBody(std::string_view to, std::string_view task, std::string_view status,
                       std::string_view textValue) {
  json::Value v = json::Value::object();
  v["to"] = text(to);
  v["task"] = text(task);
  v["status"] = text(status);
  v["text"] = text(textValue);
  return v;
}

std::string inboxPath(std::int64_t since, bool onlyFrom, std::string_view name) {
  std::string p = "/api/bot/inbox?since=" + std::to_string(since);
  if (onlyFrom) p += "&to=" + queryEscape(name);
  return p;
}

// Example: next "a b", waitSeconds 30 and onlyFrom with name "x" give
// /api/bot/inbox?after=a+b&wait=30&to=x; a waitSeconds of 0 or below drops &wait.
std::string inboxAfterPath(std::string_view next, int waitSeconds, bool onlyFrom, std::string_view name) {
  std::string p = "/api/bot/inbox?after=" + queryEscape(next);
  if (waitSeconds > 0) p += "&wait=" + std::to_string(waitSeconds);
  if (onlyFrom) p += "&to=" + queryEscape(name);
  return p;
}

}  // namespace client::service
