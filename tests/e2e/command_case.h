#pragma once
// A table row for the command tests: one run of the client against a scripted service, logged in
// or not, with its whole output, status, the requests that reached the service and the
// configuration file it left.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/fixture.h"
#include "e2e/harness.h"

namespace e2e {

// One scripted answer of the service.
struct Route {
  std::string method{}, path{};
  Reply reply{};
};

// One run and everything it must leave. In args, out, err, config, file and the values of env,
// {server} stands for the scripted server's URL and {config} for the configuration path.
struct CommandCase {
  std::string name{};
  std::vector<std::string> args{};
  std::vector<Route> routes{};      // each must be used by some request
  std::vector<std::string> sent{};  // "METHOD target" and " body" when it has one, in the order received
  std::string out{}, err{};
  int status = 0;
  bool loggedIn = true;
  Stdin in = Stdin::DevNull;
  std::string input{};
  // The configuration file before the run; unset: configFor the server; empty: no file.
  std::optional<std::string> config{};
  // The configuration file after the run; unset: not checked; empty: there is none.
  std::optional<std::string> file{};
  std::map<std::string, std::string> env{};  // added to the sandbox's environment
  // The bearer token every request carries; empty: no Authorization header.
  std::string bearer = "tok";
  bool noFileSpace = false;  // every file the client writes is cut to zero bytes, as on a full disk
};

// A 200 answer with this body.
inline Reply ok(std::string body) { return reply(200, std::move(body)); }

// A failing answer with this status and body.
inline Reply failing(int status, std::string body) { return reply(status, std::move(body)); }

// n spaces, for the padded columns.
inline std::string spaces(std::size_t n) { return std::string(n, ' '); }

// The configuration of a user of server, with the token tok when logged in.
inline std::string configFor(const std::string& server, bool loggedIn) {
  std::string c = "{\"server\":\"" + server + "\"";
  if (loggedIn) c += ",\"token\":\"tok\"";
  return c + "}\n";
}

// s with each {server} and {config} replaced.
inline std::string expand(std::string s, const std::string& server, const std::string& config) {
  for (const auto& [key, value] :
       {std::pair<std::string, const std::string&>{"{server}", server}, {"{config}", config}}) {
    for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
      s.replace(at, key.size(), value);
  }
  return s;
}

// Runs the client as a user would, with every file it writes cut to zero bytes (a full disk).
inline Result botWithoutFileSpace(Sandbox& sb, Run run) {
  run.args.insert(run.args.begin(), {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", botBin()});
  return sb.exec("/bin/sh", run);
}

// The headers every request of the client carries: one of each, the bearer token only when there is one.
inline void expectHeaders(const Received& q, const std::string& bearer) {
  EXPECT_EQ(q.headerCount("content-type"), 1u);
  EXPECT_EQ(q.header("content-type"), "application/json");
  EXPECT_EQ(q.header("accept"), "application/json");
  EXPECT_EQ(q.header("user-agent"), "quilbo-bot/" QUILBO_VERSION);
  EXPECT_EQ(q.headerCount("authorization"), bearer.empty() ? 0u : 1u);
  if (!bearer.empty()) {
    EXPECT_EQ(q.header("authorization"), "Bearer " + bearer);
  }
}

// The request as the client must send it, with those headers.
inline void expectRequest(const Received& q, const std::string& method, const std::string& target,
                          const std::string& body, const std::string& bearer) {
  EXPECT_EQ(q.method, method);
  EXPECT_EQ(q.target, target);
  EXPECT_EQ(q.body, body);
  expectHeaders(q, bearer);
}

// Runs c in a fresh sandbox against a fresh scripted server and checks all of it.
inline void runCase(const CommandCase& c) {
  SCOPED_TRACE(c.name);
  Sandbox box;
  ScriptServer server;
  auto x = [&](const std::string& s) { return expand(s, server.url(), box.configPath()); };
  for (const Route& r : c.routes) server.on(r.method, r.path, r.reply);
  if (!c.config)
    box.write(box.configPath(), configFor(server.url(), c.loggedIn));
  else if (!c.config->empty())
    box.write(box.configPath(), x(*c.config));

  Run run;
  for (const std::string& a : c.args) run.args.push_back(x(a));
  for (const auto& [k, v] : c.env) run.env[k] = x(v);
  run.in = c.in;
  run.input = c.input;
  run.timeout = std::chrono::milliseconds(10000);
  Result r = c.noFileSpace ? botWithoutFileSpace(box, run) : box.bot(run);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, x(c.out));
  EXPECT_EQ(r.err, x(c.err));
  EXPECT_EQ(r.status, c.status);

  std::vector<std::string> sent;
  for (const Received& q : server.requests()) {
    std::string line = q.method + " " + q.target;
    if (!q.body.empty()) line += " " + q.body;
    sent.push_back(line);
    SCOPED_TRACE(line);
    expectHeaders(q, c.bearer);
  }
  EXPECT_EQ(sent, c.sent);
  EXPECT_EQ(server.unusedRoutes(), std::vector<std::string>{})
      << "a scripted answer that no request asked for";
  if (c.file && c.file->empty()) {
    EXPECT_FALSE(box.exists(box.configPath()));
  } else if (c.file) {
    EXPECT_EQ(box.read(box.configPath()), x(*c.file));
  }
}

}  // namespace e2e
