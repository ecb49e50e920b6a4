#pragma once
// The server's endpoints, its error answers and its log of requests.
#include <httplib.h>

#include "server/store.h"

namespace server {

// Requests over this size are refused with 413.
inline constexpr std::size_t MaxBody = 1024 * 1024;

// Installs every endpoint on svr, JSON answers for unknown paths, oversized bodies and failures,
// and one line per request on standard error (time, method, path without query, status, ms).
void installRoutes(httplib::Server& svr, Store& store);

}  // namespace server
