#pragma once
// The server's endpoints, the error answers of the HTTP layer and the log of requests.
#include <cstddef>
#include <string_view>

#include "server/http.h"
#include "server/store.h"

namespace server {

// Request bodies over this size are refused with 413.
inline constexpr std::size_t MaxBody = std::size_t{1024} * 1024;

// What answering a route costs: password-hash work (Argon2id) runs apart from the rest.
enum class Cost { Light, PasswordHash };

using Handler = void (*)(Store&, const Request&, Response&);

// One endpoint: method and path (without query), its handler and its cost.
struct Route {
  std::string_view method, path;
  Handler handler;
  Cost cost;
};

// The route of method and path, or nullptr when there is none (answered 404).
const Route* findRoute(std::string_view method, std::string_view path);

// Answers req through route (404 for nullptr); a thrown exception becomes 500. Never throws.
void dispatch(Store& store, const Route* route, const Request& req, Response& res);

// The answer the HTTP layer gives on its own: 400 (unreadable), 404, 413, 429, 431, 503, 500.
void answerStatus(Response& res, int status);

// Writes one line to standard error: time (UTC), method, path without query, status and ms.
// Control bytes are blanked so that a request cannot forge log lines.
void logRequest(std::string_view method, std::string_view path, int status, long long ms);

}  // namespace server
