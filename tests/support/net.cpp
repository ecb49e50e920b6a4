/*
 * Gives the tests TCP sockets on 127.0.0.1. freePort and listenOnLoopback bind to port 0 and read
 * back the port the kernel picked. waitForPort retries connects until a peer answers. Listener
 * keeps a nonblocking listening socket and never sends anything.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "support/bounds.h"

namespace support {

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

std::string urlOf(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Also 0 when no socket can be created, the same value as a failed bind.
  if (fd < 0) return 0;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string closedUrl() {
  int port = closedPort();
  if (port == 0) ADD_FAILURE() << "no free port on 127.0.0.1: " << std::strerror(errno);
  return urlOf(port);
}

bool waitForPort(int port, milliseconds limit) {
  // The limit is scaled by timeFactor(): a 1000 ms limit under a factor of 3 waits up to 3000 ms.
  Clock::time_point end = Clock::now() + scaled(limit);
  while (Clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a = loopback(port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

int listenOnLoopback(int type, int* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

Listener::Listener() {
  fd_ = listenOnLoopback(SOCK_STREAM | SOCK_NONBLOCK, &port_);
  if (fd_ < 0) ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Listener::url() const { return urlOf(port_); }

bool Listener::connected() {
  if (fd_ < 0) return false;
  // The socket is nonblocking, so with an empty queue accept fails at once and this returns false
  // rather than waiting.
  int c = ::accept(fd_, nullptr, nullptr);
  if (c < 0) return false;
  ::close(c);
  return true;
}

}  // namespace support
