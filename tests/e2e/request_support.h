#pragma once
// Helpers shared by the in-process tests of one exchange.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client/request.h"
#include "e2e/fixture.h"
#include "e2e/harness.h"
#include "json/json.h"
#include "support/env.h"
#include "support/net.h"

namespace reqtest {

using e2e::Reply;
using e2e::ScriptServer;
using json::Value;

struct Outcome {
  bool ok = false;
  std::string err;
  Value obj;
};

inline Outcome call(const std::string& server, const std::string& method, const std::string& path,
                    const Value* payload = nullptr, const std::string& token = "") {
  client::Request req;
  req.server = server;
  req.token = token;
  req.method = method;
  req.path = path;
  req.payload = payload;
  Outcome o;
  o.ok = client::exchange(req, &o.obj, &o.err);
  return o;
}

using support::closedPort;
using support::ScopedEnv;

// The proxy variables of the test process itself must not leak into these tests.
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                          "all_proxy", "ALL_PROXY", "REQUEST_METHOD"})
      ::unsetenv(v);
  }
  void TearDown() override { client::setTimeLimit(std::chrono::milliseconds(120000)); }
};

using e2e::reply;

}  // namespace reqtest
