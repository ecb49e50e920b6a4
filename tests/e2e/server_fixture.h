#pragma once
// The set-up of the server's end-to-end tests, written once: a sandbox, quilbo-server running in
// it, and an API client on it.
#include <string>

#include "e2e/harness.h"
#include "e2e/server_api.h"
#include "support/env.h"

namespace e2e::api {

// One test's server: the test-only setting it reads, if any (set for the scope, before it
// starts), a fresh sandbox, quilbo-server on a free port with its database there, and one client.
struct Served {
  Served() = default;
  // With the test-only setting name=value.
  Served(const std::string& name, const std::string& value) : settings(name, value) {}
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  support::ScopedEnv settings;
  Sandbox sb;
  QuilboServer srv{sb.dir()};
  Api api{srv.port()};
};

}  // namespace e2e::api
