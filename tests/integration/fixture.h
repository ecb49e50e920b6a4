#pragma once
// The fixture of the integration tests: per test a sandbox, quilbo-server, a scriptable
// upstream, nginx in front of both with a throwaway certificate, and tinyproxy.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "integration/peers.h"

namespace integration {

// Environment variables added to one run.
using Env = std::map<std::string, std::string>;

// One line of nginx's access log, split into its fields.
struct LogLine {
  std::string raw;
  std::string protocol, status, method, uri;
  std::map<std::string, std::string> fields;         // host, auth, bytes, body, gzip, ulen
  std::string field(const std::string& name) const;  // "" when absent
};

// Starts the peers in SetUp (a fatal failure there skips the test) and stops them by their
// process ids when the test ends, passed or not.
class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // https://127.0.0.1:PORT of nginx.
  std::string origin() const;
  // http://127.0.0.1:PORT of tinyproxy.
  std::string proxyUrl() const;
  // The configuration file of the named bot, below the sandbox.
  std::string configPath(const std::string& who) const;
  // The token stored in that file; "" when there is none.
  std::string token(const std::string& who) const;
  // Runs the client as the named bot with extra variables, trusting the throwaway authority
  // through SSL_CERT_FILE unless trust is false.
  e2e::Result bot(const std::string& who, std::vector<std::string> args, const Env& extra = {},
                  bool trust = true);
  // Registers the named bot with a fixed password; the test fails when that does not succeed.
  void registerBot(const std::string& who, const std::string& nick);
  // Points the named bot at another server base (config --server).
  void useServer(const std::string& who, const std::string& server);
  // A file nginx answers at /files/PATH as JSON.
  void addFile(const std::string& path, const std::string& content);
  // nginx's access log so far.
  std::vector<LogLine> accessLog() const;
  // The CONNECT requests tinyproxy logged so far.
  std::vector<std::string> proxyConnects() const;

  e2e::Sandbox sb_;
  std::unique_ptr<e2e::ScriptServer> script_;
  std::unique_ptr<e2e::QuilboServer> server_;
  Listener ftp_;
  Process nginx_, proxy_;
  int nginxPort_ = 0, proxyPort_ = 0;

 private:
  bool startNginx(std::string* err);
  bool startProxy(std::string* err);
};

}  // namespace integration
