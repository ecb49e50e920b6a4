#include "integration/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::string joinArgv(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

}  // namespace

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a = loopback(0);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool waitForPort(int port, milliseconds limit) {
  Clock::time_point end = Clock::now() + limit;
  while (Clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a = loopback(port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// A socket listening on 127.0.0.1 and a free port; -1 when that fails.
static int listenOnLoopback(int type, int* port) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

Listener::Listener() { fd_ = listenOnLoopback(SOCK_STREAM | SOCK_NONBLOCK, &port_); }

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

bool Listener::connected() {
  if (fd_ < 0) return false;
  int c = ::accept(fd_, nullptr, nullptr);
  if (c < 0) return false;
  ::close(c);
  return true;
}

CuttingPeer::CuttingPeer(std::string answer) : answer_(std::move(answer)) {
  fd_ = listenOnLoopback(SOCK_STREAM, &port_);
  if (fd_ < 0) return;
  thread_ = std::thread([this] { serve(); });
}

CuttingPeer::~CuttingPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void CuttingPeer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    // Read the request head (bounded in time), so that the client is waiting for the answer.
    std::string head;
    char buf[4096];
    Clock::time_point end = Clock::now() + milliseconds(5000);
    while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < end && !stop_) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    ssize_t sent = ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    (void)sent;  // the peer is cut off either way
    ++cuts_;     // counted before the close, which is what the client waits for
    ::close(c);
  }
}

Process::~Process() { stop(); }

bool Process::start(const std::vector<std::string>& argv, const std::string& logPath, std::string* err) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *err = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    *err = std::string("fork: ") + std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (pid == 0) {
    // Should the test process die without stopping us, we go too: no stray nginx on a port.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    // A group of its own, so that a last SIGKILL also reaches the workers nginx forks.
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in >= 0 && out >= 0 && ::dup2(in, 0) >= 0 && ::dup2(out, 1) >= 0 && ::dup2(out, 2) >= 0) {
      ::execvp(args[0], args.data());
    }
    int e = errno;
    ssize_t w = ::write(report[1], &e, sizeof e);
    (void)w;
    ::_exit(127);
  }
  ::close(report[1]);
  int childErr = 0;
  ssize_t n = ::read(report[0], &childErr, sizeof childErr);
  ::close(report[0]);
  pid_ = pid;
  status_ = -1;
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    wait(milliseconds(1000));
    *err = "cannot start " + joinArgv(argv) + ": " + std::strerror(childErr);
    return false;
  }
  return true;
}

bool Process::running() {
  if (pid_ < 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  status_ = (r == pid_ && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  pid_ = -1;
  return false;
}

int Process::wait(milliseconds limit) {
  Clock::time_point end = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= end) {
      stop(milliseconds(500));
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return status_;
}

void Process::stop(milliseconds limit) {
  if (!running()) return;
  int pid = pid_;
  if (::kill(pid, SIGTERM) != 0) return;
  Clock::time_point end = Clock::now() + limit;
  while (running() && Clock::now() < end) std::this_thread::sleep_for(milliseconds(10));
  if (running()) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid_ = -1;
  }
}

bool runTool(const std::vector<std::string>& argv, const std::string& logPath, milliseconds limit,
             std::string* err) {
  Process p;
  if (!p.start(argv, logPath, err)) return false;
  int status = p.wait(limit);
  if (status != 0) {
    *err = joinArgv(argv) + (status < 0 ? " did not finish" : " failed with status " + std::to_string(status)) +
           "; see " + logPath;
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
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=quilbo throwaway authority",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
       "-set_serial", "2", "-days", "2", "-extfile", dir + "/server.ext", "-out", dir + "/server.pem"},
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
  if (::geteuid() == 0) c << "user root;\n";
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
    << "  scgi_temp_path " << d << "/tmp/scgi;\n"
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
  if (s.scriptPort != 0) {
    c << "    location /script/ {\n"
      << "      proxy_pass http://127.0.0.1:" << s.scriptPort << "/;\n"
      << "      proxy_http_version 1.1;\n"
      << "    }\n";
  }
  // /rN/x answers 302 to /r(N-1)/x, and /r1/x to /x: N hops before the real answer.
  for (int n = 1; n <= 12; ++n) {
    std::string next = n == 1 ? "" : "/r" + std::to_string(n - 1);
    c << "    location ~ ^/r" << n << "(/.*)$ { return 302 " << next << "$1$is_args$args; }\n";
  }
  c << "    location ~ ^/tolocalhost(/.*)$ { return 302 https://localhost:" << s.port << "$1$is_args$args; }\n"
    << "    location ~ ^/toftp(/.*)$ { return 302 ftp://127.0.0.1:" << s.ftpPort << "$1; }\n"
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
  if (::geteuid() == 0) c << "User root\nGroup root\n";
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
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool writeFile(const std::string& path, const std::string& content, std::string* err) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) {
    *err = "creating the folder of " + path + ": " + ec.message();
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) {
    *err = "writing " + path + " failed";
    return false;
  }
  return true;
}

}  // namespace integration
