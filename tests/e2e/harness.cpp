/*
 * Runs the built client and quilbo-server for end-to-end tests, keeping every run inside a
 * throwaway folder. Sandbox makes that folder with its own home and builds the environment each
 * run starts from. exec lays each Run's variables over that environment before handing argv and
 * the folder to support::runProcess. QuilboServer starts the server on a port the system picks and
 * learns host and port from the first line it prints. Its standard error goes to a log in the
 * folder, and answered requests are counted by reading that log. Set-up problems become test
 * failures, leaving empty or zero fields behind.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/bounds.h"
#include "support/process.h"

extern char** environ;

namespace e2e {

using support::ignoreSigpipe;
using support::kStillRunning;
using support::waitBounded;

namespace {

// A variable set to the empty string counts as unset, so an empty QUILBO_BOT_BIN still falls back
// to the built path.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string botBin() { return envOr("QUILBO_BOT_BIN", QUILBO_BOT_BIN_BUILT); }
std::string serverBin() { return envOr("QUILBO_SERVER_BIN", QUILBO_SERVER_BIN_BUILT); }

// mkdtemp creates the folder with mode 0700; if it fails, dir_ stays empty, which the destructor
// takes as nothing to remove.
Sandbox::Sandbox() {
  ignoreSigpipe();
  char tmpl[] = "/tmp/quilbo-e2e-XXXXXX";
  char* made = mkdtemp(tmpl);
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  dir_ = made;
  home_ = dir_ + "/home";
  configPath_ = dir_ + "/config/config.json";
  if (mkdir(home_.c_str(), 0700) != 0) ADD_FAILURE() << "mkdir " << home_ << ": " << std::strerror(errno);
  // env_ starts empty and gets only these five variables, so nothing else from the test process
  // reaches a run unless a test adds it through env() or Run::env; PATH keeps the caller's value,
  // else a fixed default.
  env_["PATH"] = envOr("PATH", "/usr/local/bin:/usr/bin:/bin");
  env_["HOME"] = home_;
  env_["TZ"] = "UTC";
  env_["LANG"] = "C.UTF-8";
  env_["QUILBO_BOT_CONFIG"] = configPath_;
}

Sandbox::~Sandbox() {
  if (dir_.empty()) return;
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "sandbox kept: %s\n", dir_.c_str());
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Result Sandbox::bot(const Run& run) { return exec(botBin(), run); }

Result Sandbox::exec(const std::string& program, const Run& run) {
  std::map<std::string, std::string> env = env_;
  // On a clash, Run's own variables win over the sandbox's, for this run only; argv[0] is the
  // program path itself.
  for (const auto& [k, v] : run.env) env[k] = v;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  return support::runProcess(argv, env, run, dir_);
}

std::string Sandbox::resolve(const std::string& path) const {
  // Example: "config/config.json" becomes DIR/config/config.json, while "/etc/x" is used as given.
  if (!path.empty() && path[0] == '/') return path;
  return dir_ + "/" + path;
}

void Sandbox::write(const std::string& path, const std::string& content) {
  std::string p = resolve(path);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) ADD_FAILURE() << "writing " << p;
  }
  // Whatever the umask: the client believes no file that its group or others may write.
  if (::chmod(p.c_str(), 0644) != 0) ADD_FAILURE() << "chmod " << p << ": " << std::strerror(errno);
}

std::string Sandbox::read(const std::string& path) const {
  std::ifstream f(resolve(path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Sandbox::exists(const std::string& path) const {
  std::error_code ec;
  return std::filesystem::exists(resolve(path), ec);
}

std::string Received::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

std::size_t Received::headerCount(const std::string& lowerName) const { return headers.count(lowerName); }

// quilbo-server ------------------------------------------------------------------------------

QuilboServer::QuilboServer(const std::string& dir) {
  ignoreSigpipe();
  logPath_ = dir + "/quilbo-server.stderr";
  const std::string& errPath = logPath_;
  // Standard error is appended to the same file that answered() reads, so its request lines pile
  // up over the server's whole life.
  errFd_ = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (errFd_ < 0) {
    ADD_FAILURE() << "open " << errPath << ": " << std::strerror(errno);
    return;
  }
  std::vector<std::string> argv{serverBin(), "--listen", "127.0.0.1:0", "--db", dir + "/quilbo.db"};
  std::string line, err;
  pid_ = support::spawnWithFirstLine(argv, errFd_, &outFd_, &line, std::chrono::milliseconds(10000), &err);
  if (pid_ < 0) {
    ADD_FAILURE() << "cannot start quilbo-server: " << err;
    return;
  }
  const std::string prefix = "listening on http://";
  std::size_t colon = line.rfind(':');
  if (pid_ <= 0 || line.rfind(prefix, 0) != 0 || colon == std::string::npos || colon < prefix.size()) {
    ADD_FAILURE() << "quilbo-server did not start; first line: \"" << line << "\"; stderr in " << errPath;
    return;
  }
  host_ = line.substr(prefix.size(), colon - prefix.size());
  port_ = std::atoi(line.c_str() + colon + 1);
}

QuilboServer::~QuilboServer() {
  stop();
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

std::string QuilboServer::url() const {
  return "http://" + (host_.empty() ? std::string("127.0.0.1") : host_) + ":" + std::to_string(port_);
}

int QuilboServer::stop() {
  // A second call, or one after a failed start, only returns the status recorded before.
  if (pid_ <= 0) return exitStatus_;
  int st = 0;
  // If SIGTERM cannot be sent, the child is only waited on with a zero bound instead of five
  // seconds.
  if (::kill(pid_, SIGTERM) == 0)
    st = waitBounded(pid_, std::chrono::milliseconds(5000));
  else
    st = waitBounded(pid_, std::chrono::milliseconds(0));
  if (st == kStillRunning) {
    ADD_FAILURE() << "quilbo-server did not stop within 5 s of SIGTERM";
    ::kill(pid_, SIGKILL);
    st = waitBounded(pid_, std::chrono::milliseconds(5000));
  }
  pid_ = -1;
  // A normal exit yields its exit code; death by a signal, or a wait that gave no status, yields
  // -1.
  exitStatus_ = (st >= 0 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return exitStatus_;
}

std::size_t QuilboServer::answered(const std::string& request) const {
  // The server logs each answer as it goes out, a line "TIME METHOD PATH STATUS MSms".
  std::ifstream in(logPath_);
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    // Example: the line "12:00:01 GET /api/bot/inbox 200 3ms" matches "GET /api/bot/inbox"; the
    // space added to the request keeps "GET /api/bot" from counting that line.
    std::size_t at = line.find(' ');
    if (at != std::string::npos && line.compare(at + 1, request.size() + 1, request + " ") == 0) ++n;
  }
  return n;
}

bool QuilboServer::waitForAnswered(const std::string& request, std::size_t count,
                                   std::chrono::milliseconds bound) const {
  auto end = std::chrono::steady_clock::now() + support::scaled(bound);
  for (;;) {
    if (answered(request) >= count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace e2e
