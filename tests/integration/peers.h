#pragma once
// Real peers around quilbo-server on loopback: a throwaway certificate authority, nginx in front
// with TLS, HTTP/2 and gzip, and tinyproxy as an HTTPS proxy. Each runs from a folder of its own.
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace integration {

// A free TCP port on 127.0.0.1 at the time of asking (bound to port 0, read, closed); 0 on failure.
int freePort();

// True once something accepts connections on 127.0.0.1:port within the limit.
bool waitForPort(int port, std::chrono::milliseconds limit);

// A process started from argv with its standard output and error appended to one log file.
// Destroying it stops it: SIGTERM, a bounded wait, then SIGKILL.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] (searched in PATH); false and *err when it cannot be started.
  bool start(const std::vector<std::string>& argv, const std::string& logPath, std::string* err);
  // Waits up to limit for the process to end; its exit status, or -1 when it is still running
  // (then it is killed) or was ended by a signal.
  int wait(std::chrono::milliseconds limit);
  // True while the process has not ended.
  bool running();
  // SIGTERM, up to limit for it to end, then SIGKILL; safe to call twice.
  void stop(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int status_ = -1;
};

// A listening socket on 127.0.0.1 and a free port that never accepts: it only tells whether
// anyone tried to connect. Closed when destroyed.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // The port, or 0 when the socket could not be set up.
  int port() const { return port_; }
  // True when a connection is waiting to be accepted (one is taken off the queue).
  bool connected();

 private:
  int fd_ = -1;
  int port_ = 0;
};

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
  std::string dir;         // its own folder: configuration, logs, pid, temporary files
  std::string certDir;     // where makeAuthority left server.pem and server.key
  int port = 0;            // the TLS port it listens on
  int upstreamPort = 0;    // quilbo-server
  int scriptPort = 0;      // a scriptable upstream behind /script/, or 0 for none
  int ftpPort = 0;         // where the redirect to ftp points
};

// The configuration text for nginx: TLS with HTTP/2, gzip for JSON, /api/ passed to the
// upstream, redirect chains /rN/ (N hops, up to 12) and hops to other hosts and schemes, files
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
