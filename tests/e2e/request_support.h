#pragma once
// Helpers shared by the in-process tests of one exchange.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/json.h"
#include "client/request.h"
#include "e2e/harness.h"

namespace reqtest {

using client::Value;
using e2e::Reply;
using e2e::ScriptServer;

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

// A port on 127.0.0.1 that nothing listens on.
inline int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Sets environment variables for one scope and restores the earlier state after it.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_.push_back({k, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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

inline Reply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

}  // namespace reqtest
