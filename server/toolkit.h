#pragma once
// What every handler shares: the request and answer as the HTTP layer hands them over, JSON answers
// and errors, reading bodies and members, the caller's login, and the JSON shapes of users and messages.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "server/store.h"

namespace server {

// One request, read whole (its body within the size bound) before a handler sees it.
struct Request {
  std::string method;
  std::string target;                                        // path and query, as sent
  std::string path;                                          // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  User caller;  // the caller of an authenticated route, found from its token
  // The value of the first header with this lower-case name; "" when absent.
  std::string header(std::string_view lowerName) const;
};

// One answer: a status and a JSON body.
struct Response {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond the ones every answer has
};

// Answers status with the value in the compact JSON form.
void sendJSON(Response& res, int status, const json::Value& v);
// Answers status with {"error": message}.
void sendError(Response& res, int status, const std::string& message);
// Answers 500 for a storage failure; the cause goes to standard error, never to the client.
void storeFailed(Response& res, const std::string& err);

// The request body as a JSON object; otherwise answers 400 and returns false.
bool readBody(const Request& req, Response& res, json::Value* body);

// Reads the string member key of body into *out ("" when absent or null). False, with *msg set,
// when it is required and absent, or present with another type.
bool textMember(const json::Value& body, const char* key, bool required, std::string* out, std::string* msg);

// The query parameter key of the request target, decoded (%XX, and + as a space); the first one
// when repeated, "" when absent. *present, when given, says whether it was there.
std::string queryParam(const Request& req, std::string_view key, bool* present = nullptr);

// The query parameter key as a decimal integer, read as the client reads one (text::parseInt64)
// with white space around it allowed; *out is left as it is when the parameter is absent. False
// when it is there and no integer in the int64 range.
bool integerParam(const Request& req, std::string_view key, std::int64_t* out);

// The caller of a request from its bearer token; otherwise answers 401 (or 500) and returns false.
bool authenticate(Store& store, const Request& req, Response& res, User* me);

// A user name as typed, less white space around it and one leading @.
std::string bareName(std::string_view name);

// True when a JSON text's bytes are valid UTF-8 and each surrogate escape in it is one of a pair,
// so that nothing in it was replaced by U+FFFD on reading.
bool exactText(std::string_view json);

// True when name is 4 to 20 ASCII letters, digits or underscores.
bool validUsername(std::string_view name);

// The public id of a user, such as u_12.
std::string userId(std::int64_t id);
// The row id in a public id (u_12, or plain 12): digits, no sign; 0 when the text is no id.
std::int64_t parseUserId(std::string_view text);

// The stable conversation id of two users: dm:, then both folded names sorted, joined by a colon.
std::string charId(std::string_view a, std::string_view b);

// A user as answers show it: id, username, nickname, isBot, botAbout, botOwner.
json::Value userJSON(const User& u);
// A message as its recipient reads it.
json::Value messageJSON(const Message& m);
// writeCompact(messageJSON(m)), byte for byte, written without building the value (inbox pages).
std::string messageText(const Message& m);

}  // namespace server
