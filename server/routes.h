#pragma once
// The server's endpoints: the table the HTTP layer looks requests up in, and how one is answered.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "server/http_layer.h"
#include "server/store.h"

namespace server {

// What answering a route costs: password-hash work (Argon2id) runs apart from the rest, and so
// do the routes that write, which wait for the store's one writer: reads never queue behind them.
enum class Cost { Light, Write, PasswordHash };

using Handler = void (*)(Store&, const Request&, Response&);
// How many seconds a request of a route may be held before its answer (0: not at all).
using HoldTime = int (*)(const Request&);

// One endpoint: method and path (without query), its handler and its cost; whether the caller
// must show a token (checked from the head, before any of the body is read), the largest body it
// takes, and for a route whose answer may wait for a message to the caller, how long it may.
struct Route {
  std::string_view method, path;
  Handler handler;
  Cost cost;
  bool authed;
  std::size_t maxBody;
  HoldTime holdFor;
};

// Every endpoint.
std::span<const Route> routes();

// The route of method and path, or nullptr when there is none (answered 404).
const Route* findRoute(std::string_view method, std::string_view path);

// The methods of the routes with this path, as an Allow header lists them ("GET, POST"); "" when
// no route has it.
std::string allowedMethods(std::string_view path);

// The head's check of the caller, before any of the body is read, in two halves. The first, on
// the I/O thread: false after answering 401 when the route needs a token and the head shows none;
// true for a route open to anyone.
bool showsToken(const Route& route, const Request& req, Response& res);
// The second, on a worker (it reads the store): fills req.caller from the token of a route that
// needs one; false after answering 401 for an unknown or revoked token, 500 when the store fails
// or the lookup throws. True at once for a route open to anyone. Never throws.
bool findCaller(Store& store, const Route& route, Request& req, Response& res);

// Answers req through the route's handler, trusting req.caller from the head's check; a thrown
// exception becomes 500. Never throws.
void dispatch(Store& store, const Route& route, const Request& req, Response& res);

}  // namespace server
