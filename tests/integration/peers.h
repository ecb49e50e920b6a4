#pragma once
// Real peers around quilbo-server on loopback: a throwaway certificate authority, nginx in front
// with TLS, HTTP/2 and gzip, and tinyproxy as an HTTPS proxy. Each runs from a folder of its own.
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"
#include "support/process.h"

namespace integration {

// Processes and loopback sockets come from the support module shared with the e2e tests.
using support::freePort;
using support::Listener;
using support::Process;
using support::waitForPort;

// A plain HTTP peer on 127.0.0.1 that reads each request's head, answers with the given bytes
// (the start of an answer) and closes the connection. Stopped when destroyed.
class CuttingPeer {
 public:
  explicit CuttingPeer(std::string answer);
  ~CuttingPeer();
  CuttingPeer(const CuttingPeer&) = delete;
  CuttingPeer& operator=(const CuttingPeer&) = delete;
  // The port, or 0 when the socket could not be set up.
  int port() const { return port_; }
  // How many connections it has cut so far.
  int cuts() const { return cuts_; }

 private:
  void serve();
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::thread thread_;
};

// Runs a tool to its end within the limit, its output appended to logPath; false and *err
// (naming the tool and the log) when it fails to start, times out or exits unsuccessfully.
bool runTool(const std::vector<std::string>& argv, const std::string& logPath,
             std::chrono::milliseconds limit, std::string* err);

// Makes dir/ca.pem (a certificate authority) and dir/server.pem, dir/server.key (a server
// certificate for IP 127.0.0.1 and DNS localhost, signed by it) with the openssl command.
bool makeAuthority(const std::string& dir, std::string* err);

// Files nginx serves itself, below its folder's www/: relative path -> content.
using StaticFiles = std::map<std::string, std::string>;

// What the nginx configuration is written from.
struct NginxSetup {
  std::string dir;       // its own folder: configuration, logs, pid, temporary files
  std::string certDir;   // where makeAuthority left server.pem and server.key
  int port = 0;          // the TLS port it listens on
  int upstreamPort = 0;  // quilbo-server
  int scriptPort = 0;    // a scriptable upstream behind /script/, or 0 for none
  int ftpPort = 0;       // where the redirect to ftp points
};

// The configuration text for nginx: TLS with HTTP/2, gzip for JSON, /api/ passed to the
// upstream, redirect chains /rN/ (N hops, up to 12) and hops to other hosts and schemes (plain http
// to the upstream under /tohttp/), files
// below www/ answered as JSON, and an access log that records the protocol, status, bytes sent,
// gzip ratio and only whether an Authorization header was present.
std::string nginxConfig(const NginxSetup& s);

// The configuration text for tinyproxy on 127.0.0.1:port allowing CONNECT to connectPort only.
std::string tinyproxyConfig(const std::string& dir, int port, int connectPort);

// The lines of the file; an empty list when it cannot be read.
std::vector<std::string> readLines(const std::string& path);

// Writes the file whole, creating its folders; false and *err on failure.
bool writeFile(const std::string& path, const std::string& content, std::string* err);

}  // namespace integration
