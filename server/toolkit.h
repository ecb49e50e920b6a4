#pragma once
// What every handler shares: the request and answer of the HTTP layer and the JSON shapes (both
// included here), storage failures, reading bodies, members and query parameters, and the checks
// of names and texts.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"
#include "server/http_layer.h"
#include "server/shapes.h"

namespace server {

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

// A user name as typed, less white space around it and one leading @.
std::string bareName(std::string_view name);

// True when a JSON text's bytes are valid UTF-8 and each surrogate escape in it is one of a pair,
// so that nothing in it was replaced by U+FFFD on reading.
bool exactText(std::string_view json);

// True when name is 4 to 20 ASCII letters, digits or underscores.
bool validUsername(std::string_view name);

}  // namespace server
