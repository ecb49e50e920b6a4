/*
 * Provides the processes, files and hostile peers the fixture builds on. CuttingPeer listens on a
 * loopback port, and a background thread answers each connection with a fixed text and then hangs
 * up. makeAuthority drives openssl through runTool to make a CA and a server certificate.
 * nginxConfig and tinyproxyConfig only produce configuration text, which the fixture writes and
 * starts. The file names written by makeAuthority (ca.pem, server.pem, server.key) are the ones
 * nginxConfig and the fixture's bot() refer to, so they must change together.
 */
#include "integration/peers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace integration {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

using support::joinArgv;
using support::listenOnLoopback;

}  // namespace

CuttingPeer::CuttingPeer(std::string answer) : answer_(std::move(answer)) {
  // If listening fails no thread starts and the peer never answers; tests check port() > 0 before
  // using it.
  fd_ = listenOnLoopback(SOCK_STREAM, &port_);
  if (fd_ < 0) return;
  thread_ = std::thread([this] { serve(); });
}

CuttingPeer::~CuttingPeer() {
  // The flag is set before the join; serve's 50 ms polls notice it quickly. The socket is closed
  // only after the thread has ended, so serve never polls a closed descriptor.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void CuttingPeer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout or poll error just loops again, which is how stop_ gets checked every 50 ms.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    // Read the request head (bounded in time), so that the client is waiting for the answer.
    std::string head;
    char buf[4096];
    Clock::time_point end = Clock::now() + milliseconds(5000);
    // The read ends at the blank line after the headers, after 5 s, on stop_, or when the client
    // closes or errors; the answer is sent in every case.
    while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < end && !stop_) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // MSG_NOSIGNAL makes writing to a client that already left return an error instead of raising
    // SIGPIPE in the test process. There is one send without retry, and an empty answer sends
    // nothing, so the client sees only the close.
    ssize_t sent = ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    (void)sent;  // the peer is cut off either way
    ++cuts_;     // counted before the close, which is what the client waits for
    ::close(c);
  }
}

bool runTool(const std::vector<std::string>& argv, const std::string& logPath, milliseconds limit,
             std::string* err) {
  Process p;
  if (!p.start(argv, logPath, err)) return false;
  // A negative status means the tool did not finish within limit, and a positive one is its exit
  // status; e.g. err becomes "gzip … failed with status 1; see …/gzip.log".
  int status = p.wait(limit);
  if (status != 0) {
    *err = joinArgv(argv) +
           (status < 0 ? " did not finish" : " failed with status " + std::to_string(status)) + "; see " +
           logPath;
    return false;
  }
  return true;
}

bool makeAuthority(const std::string& dir, std::string* err) {
  const std::string log = dir + "/openssl.log";
  const std::string ext =
      "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
      "basicConstraints=critical,CA:FALSE\n"
      "keyUsage=critical,digitalSignature\n"
      "extendedKeyUsage=serverAuth\n";
  if (!writeFile(dir + "/server.ext", ext, err)) return false;
  const std::vector<std::vector<std::string>> steps = {
      {"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       dir + "/ca.key",
       "-out",
       dir + "/ca.pem",
       "-days",
       "2",
       "-subj",
       "/CN=quilbo throwaway authority",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
       dir + "/ca.key", "-set_serial", "2", "-days", "2", "-extfile", dir + "/server.ext", "-out",
       dir + "/server.pem"},
  };
  for (const std::vector<std::string>& step : steps) {
    if (!runTool(step, log, milliseconds(20000), err)) return false;
  }
  return true;
}

std::string nginxConfig(const NginxSetup& s) {
  const std::string d = s.dir;
  const std::string self = "127.0.0.1:" + std::to_string(s.port);
  std::ostringstream c;
  // Under root, nginx workers would otherwise switch to an unprivileged user; this keeps them as
  // root.
  if (::geteuid() == 0) c << "user root;\n";
  // Every pid, lock, log and temp path is inside dir, so nginx writes nothing outside the sandbox.
  c << "worker_processes 1;\n"
    << "pid " << d << "/nginx.pid;\n"
    << "lock_file " << d << "/nginx.lock;\n"
    << "error_log " << d << "/error.log info;\n"
    << "events { worker_connections 64; }\n"
    << "http {\n"
    << "  client_body_temp_path " << d << "/tmp/body;\n"
    << "  proxy_temp_path " << d << "/tmp/proxy;\n"
    << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
    << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
    << "  scgi_temp_path " << d
    << "/tmp/scgi;\n"
    // Only whether a token came along is logged, never the token.
    << "  map $http_authorization $has_auth { \"\" no; default yes; }\n"
    << "  log_format walk '$server_protocol $status $request_method $uri host=$host auth=$has_auth "
       "bytes=$bytes_sent body=$body_bytes_sent gzip=$gzip_ratio ulen=$upstream_http_content_length';\n"
    << "  access_log " << d << "/access.log walk;\n"
    << "  types { }\n"
    << "  default_type application/json;\n"
    << "  gzip on;\n"
    << "  gzip_types application/json;\n"
    << "  gzip_min_length 20;\n"
    << "  gzip_proxied any;\n"
    << "  server {\n"
    << "    listen " << self << " ssl http2;\n"
    << "    server_name 127.0.0.1 localhost;\n"
    << "    ssl_certificate " << s.certDir << "/server.pem;\n"
    << "    ssl_certificate_key " << s.certDir << "/server.key;\n"
    << "    location /api/ {\n"
    << "      proxy_pass http://127.0.0.1:" << s.upstreamPort << ";\n"
    << "      proxy_http_version 1.1;\n"
    << "    }\n";
  // With scriptPort 0 the block is left out. The trailing slash in proxy_pass swaps the /script/
  // prefix for /, so /script/api/bot/inbox reaches the script server as /api/bot/inbox.
  if (s.scriptPort != 0) {
    c << "    location /script/ {\n"
      << "      proxy_pass http://127.0.0.1:" << s.scriptPort << "/;\n"
      << "      proxy_http_version 1.1;\n"
      << "    }\n";
  }
  // /rN/x answers 302 to /r(N-1)/x, and /r1/x to /x: N hops before the real answer.
  for (int n = 1; n <= 12; ++n) {
    // Example: /r3/api/me → /r2/api/me → /r1/api/me → /api/me, three 302s. $is_args$args carries
    // any query along, and N goes up to 12 so chains longer than nine exist.
    std::string next = n == 1 ? "" : "/r" + std::to_string(n - 1);
    c << "    location ~ ^/r" << n << "(/.*)$ { return 302 " << next << "$1$is_args$args; }\n";
  }
  // The localhost hop keeps nginx's port, and the ftp hop drops the query. The http hop goes
  // straight to the upstream port in plain text. With gzip_static, /files/ serves PATH.gz as it is
  // stored when that file exists and the client accepts gzip.
  c << "    location ~ ^/tolocalhost(/.*)$ { return 302 https://localhost:" << s.port
    << "$1$is_args$args; }\n"
    << "    location ~ ^/toftp(/.*)$ { return 302 ftp://127.0.0.1:" << s.ftpPort << "$1; }\n"
    << "    location ~ ^/tohttp(/.*)$ { return 302 http://127.0.0.1:" << s.upstreamPort
    << "$1$is_args$args; }\n"
    << "    location ~ ^/tofile(/.*)$ { return 302 file://" << d << "/www/leak$1; }\n"
    << "    location /files/ {\n"
    << "      alias " << d << "/www/;\n"
    << "      gzip_static on;\n"
    << "    }\n"
    << "  }\n"
    << "}\n";
  return c.str();
}

std::string tinyproxyConfig(const std::string& dir, int port, int connectPort) {
  std::ostringstream c;
  // Run as root, tinyproxy is told to stay root rather than switch to another user.
  if (::geteuid() == 0) c << "User root\nGroup root\n";
  // Listen and Allow keep the proxy to local clients, and ConnectPort limits CONNECT to
  // connectPort alone.
  c << "Port " << port << "\n"
    << "Listen 127.0.0.1\n"
    << "Timeout 30\n"
    << "MaxClients 16\n"
    << "LogFile \"" << dir << "/tinyproxy.log\"\n"
    << "LogLevel Info\n"
    << "PidFile \"" << dir << "/tinyproxy.pid\"\n"
    << "Allow 127.0.0.1\n"
    << "ConnectPort " << connectPort << "\n"
    << "DisableViaHeader Yes\n";
  return c.str();
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  // A missing or unreadable file gives an empty list rather than an error.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool writeFile(const std::string& path, const std::string& content, std::string* err) {
  std::error_code ec;
  // Missing parent folders are created first, so callers can write to new paths directly.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) {
    *err = "creating the folder of " + path + ": " + ec.message();
    return false;
  }
  // trunc replaces earlier content, and binary mode writes the bytes unchanged.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // A write error may only show once close flushes, so the stream is checked after it.
  if (!out) {
    *err = "writing " + path + " failed";
    return false;
  }
  return true;
}

}  // namespace integration
