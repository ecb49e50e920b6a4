#pragma once
// A table row for the command tests: one run of the client against a scripted service, logged in
// or not, with its whole output, status and the requests that reached the service.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

// One scripted answer of the service.
struct Route {
  std::string method{}, path{};
  Reply reply{};
};

// One run and everything it must leave.
struct CommandCase {
  std::string name{};
  std::vector<std::string> args{};
  std::vector<Route> routes{};
  std::vector<std::string> sent{};  // "METHOD target" and " body" when it has one, in the order received
  std::string out{}, err{};
  int status = 0;
  bool loggedIn = true;
  Stdin in = Stdin::DevNull;
  std::string input{};
};

// A 200 answer with this body.
inline Reply ok(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

// A failing answer with this status and body.
inline Reply failing(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// n spaces, for the padded columns.
inline std::string spaces(std::size_t n) { return std::string(n, ' '); }

// The configuration of a user of server, with the token tok when logged in.
inline std::string configFor(const std::string& server, bool loggedIn) {
  std::string c = "{\"server\":\"" + server + "\"";
  if (loggedIn) c += ",\"token\":\"tok\"";
  return c + "}\n";
}

// Runs c in a fresh sandbox against a fresh scripted server and checks all of it.
inline void runCase(const CommandCase& c) {
  SCOPED_TRACE(c.name);
  Sandbox box;
  ScriptServer server;
  for (const Route& r : c.routes) server.on(r.method, r.path, r.reply);
  box.write(box.configPath(), configFor(server.url(), c.loggedIn));

  Run run;
  run.args = c.args;
  run.in = c.in;
  run.input = c.input;
  run.timeout = std::chrono::milliseconds(10000);
  Result r = box.bot(run);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);

  std::vector<std::string> sent;
  for (const Received& q : server.requests()) {
    std::string line = q.method + " " + q.target;
    if (!q.body.empty()) line += " " + q.body;
    sent.push_back(line);
    EXPECT_EQ(q.header("authorization"), "Bearer tok");
  }
  EXPECT_EQ(sent, c.sent);
}

}  // namespace e2e
