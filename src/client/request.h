#pragma once
// One exchange with the service over HTTP(S), and query escaping.
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "json/json.h"

namespace client {

// The libcurl handle of one caller, kept between its exchanges so that they reuse its kept-alive
// connections. Exchanges on different handles may run at the same time on different threads; those
// without one share the run's handle, and must not.
struct Handle {
  Handle() = default;
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void* easy = nullptr;   // the request layer's own: a CURL*, made at the first exchange
  void* multi = nullptr;  // and the CURLM* that keeps its connections
};

// What an exchange belongs to beyond what it sends: the caller's handle and cancel flag. The
// default scope is the run's shared handle and no cancel.
struct Scope {
  Handle* handle = nullptr;  // the caller's own handle, or none: the shared one
  // When given, the transfer stops within 100 ms of the flag being set (its progress callback
  // sees it), and exchange fails with the text Cancelled.
  const std::atomic<bool>* cancel = nullptr;
};

// What one call of exchange sends.
struct Request {
  std::string server;                    // the configured base URL, as stored
  std::string token;                     // bearer token; empty sends no Authorization header
  std::string method;                    // "GET" or "POST"
  std::string path;                      // starts with /api/, may carry a query string
  const json::Value* payload = nullptr;  // JSON object to send, or none
  Scope scope;                           // the handle and cancel flag it goes on
};

// The failure text of an exchange stopped by its cancel flag.
inline constexpr const char* Cancelled = "cancelled";

// Sends the request and reads the answer into *obj (an object; an empty one when the body is not
// a JSON object). True on a status below 400. False with *err set to the user-facing text when no
// answer arrives, the URL does not parse, or the status is 400 or more (then *obj is still filled).
// *status, when given, gets the answer's HTTP status (0 when none arrived).
bool exchange(const Request& req, json::Value* obj, std::string* err, long* status = nullptr);

// Shortens the overall time limit of every later exchange (never beyond the 120 s default); for tests.
void setTimeLimit(std::chrono::milliseconds limit);

// Escapes text as a URL query component: letters, digits and -_.~ stay, space becomes +,
// every other byte %XX with upper-case hex.
std::string queryEscape(std::string_view s);

}  // namespace client
