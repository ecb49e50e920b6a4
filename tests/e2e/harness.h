#pragma once
// The end-to-end harness: a sandbox that runs the built binaries as a user would, a scriptable
// HTTP server on 127.0.0.1, and quilbo-server started as a process.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace e2e {

// The paths CMake hands over through QUILBO_BOT_BIN and QUILBO_SERVER_BIN (else the built ones).
std::string botBin();
std::string serverBin();

// The run types live with the process code shared with the integration tests.
using support::Result;
using support::Run;
using support::Stdin;

// A fresh temporary folder with HOME, a configuration path and a clean environment
// (QUILBO_BOT_* and proxy variables cleared, TZ=UTC, LANG=C.UTF-8). The folder is removed when
// the test passed and kept (and named on stderr) when it failed.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& home() const { return home_; }
  // QUILBO_BOT_CONFIG of every run: dir/config/config.json.
  const std::string& configPath() const { return configPath_; }
  // The environment every run starts from.
  std::map<std::string, std::string>& env() { return env_; }

  // Runs the client with these arguments and the sandbox's environment.
  Result bot(const Run& run);
  Result bot(std::vector<std::string> args) { return bot(Run{std::move(args)}); }
  // Runs any program (argv[0] is the path) with the sandbox's environment.
  Result exec(const std::string& program, const Run& run);

  // Writes (mode 0644, whatever the umask) or reads a file below the sandbox (relative paths) or
  // anywhere (absolute ones).
  void write(const std::string& path, const std::string& content);
  std::string read(const std::string& path) const;
  bool exists(const std::string& path) const;

 private:
  std::string resolve(const std::string& path) const;
  std::string dir_, home_, configPath_;
  std::map<std::string, std::string> env_;
};

// A request as the scriptable server received it.
struct Received {
  std::string method;
  std::string target;                               // path with query, as sent
  std::string path;                                 // without the query
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  int remotePort = 0;  // the client's port: equal on two requests when a connection was reused
  std::string header(const std::string& lowerName) const;  // "" when absent
  std::size_t headerCount(const std::string& lowerName) const;
};

// A scripted answer.
struct Reply {
  int status = 200;
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers{};  // besides Content-Type: application/json
  bool gzip = false;                   // compress the body with gzip (Content-Encoding: gzip)
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool closeMidBody = false;           // send half the body, then drop the connection
};

// A plain HTTP/1.1 server on 127.0.0.1 and a free port, answering from a script and recording
// every request. Routes match the method and the path without its query; unmatched ones get 404.
class ScriptServer {
 public:
  ScriptServer();
  ~ScriptServer();  // stops the server
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int port() const;
  std::string url() const;  // http://127.0.0.1:PORT

  // Always answer method+path with reply.
  void on(const std::string& method, const std::string& path, Reply reply);
  // Answer method+path from a function of the request (called on the server's thread).
  void on(const std::string& method, const std::string& path, std::function<Reply(const Received&)> fn);
  // Answer the next calls of method+path with these replies in turn, then with the last one.
  void sequence(const std::string& method, const std::string& path, std::vector<Reply> replies);

  // "METHOD path" of each route set by on or sequence that no request has matched yet, sorted.
  std::vector<std::string> unusedRoutes() const;

  std::vector<Received> requests() const;
  // The received requests to this path (without query).
  std::vector<Received> requestsTo(const std::string& path) const;
  // Waits until count requests to this path (without query) have arrived, at most bound; whether
  // they did. A request counts as soon as it arrives, before its answer.
  bool waitForRequests(const std::string& path, std::size_t count,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) const;
  void clear();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// quilbo-server started with --listen 127.0.0.1:0 --db DIR/quilbo.db; stopped by SIGTERM when destroyed.
class QuilboServer {
 public:
  explicit QuilboServer(const std::string& dir);
  ~QuilboServer();
  QuilboServer(const QuilboServer&) = delete;
  QuilboServer& operator=(const QuilboServer&) = delete;
  std::string url() const;  // http://127.0.0.1:PORT
  int port() const { return port_; }
  int pid() const { return pid_; }
  // Sends SIGTERM and waits; returns the exit status.
  int stop();
  // How many answered requests of "METHOD /path" (no query) its log names so far.
  std::size_t answered(const std::string& request) const;
  // Waits until its log names count answered requests of "METHOD /path", at most bound; whether it did.
  bool waitForAnswered(const std::string& request, std::size_t count,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) const;

 private:
  std::string logPath_;
  int pid_ = -1;
  int port_ = 0;
  int errFd_ = -1;
  int outFd_ = -1;
  int exitStatus_ = -1;
  std::string host_;
};

}  // namespace e2e
