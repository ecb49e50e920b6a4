#pragma once
// Raw TCP connections to a running quilbo-server, for requests no ordinary client would send, and
// the answers cut from the bytes that come back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "e2e/server_api.h"
#include "json/json.h"
#include "support/bounds.h"

namespace e2e::raw {

using e2e::api::strOf;
using json::Value;
using Clock = std::chrono::steady_clock;

// A raw TCP connection to 127.0.0.1, for requests no ordinary client would send.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      ADD_FAILURE() << "socket: " << std::strerror(errno);
      return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Sends all of s; false when the peer has closed.
  bool send(const std::string& s) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < s.size()) {
      ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
  }
  // Reads what arrives within the bound (until the peer closes); false when it closed.
  // The bound is not scaled: callers read what comes in a quiet spell that must stay inside the
  // server's own deadlines (its 2 s idle one), which do not grow with the build.
  bool readFor(std::chrono::milliseconds bound, std::string* into) {
    auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return true;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      into->append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the answers in *into are complete, the peer closes, or the bound passes.
  void readAnswers(std::size_t count, std::chrono::milliseconds bound, std::string* into);
  // Reads until *into holds want, the peer closes, or the bound passes; whether it holds want.
  bool readUntil(const std::string& want, std::chrono::milliseconds bound, std::string* into) {
    auto end = Clock::now() + support::scaled(bound);
    while (into->find(want) == std::string::npos) {
      if (Clock::now() >= end || !readFor(std::chrono::milliseconds(50), into)) return false;
    }
    return true;
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// One answer cut from raw bytes: the status and the body; consumes it from *raw.
struct RawAnswer {
  int status = 0;
  std::string head, body;
};
inline bool cutAnswer(std::string* raw, RawAnswer* out) {
  std::size_t end = raw->find("\r\n\r\n");
  if (end == std::string::npos || raw->compare(0, 9, "HTTP/1.1 ") != 0) return false;
  std::string head = raw->substr(0, end);
  std::size_t cl = head.find("Content-Length: ");
  if (cl == std::string::npos) return false;
  std::size_t length = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
  if (raw->size() < end + 4 + length) return false;
  out->status = std::atoi(raw->c_str() + 9);
  out->head = head;
  out->body = raw->substr(end + 4, length);
  raw->erase(0, end + 4 + length);
  return true;
}

inline void Raw::readAnswers(std::size_t count, std::chrono::milliseconds bound, std::string* into) {
  auto end = Clock::now() + support::scaled(bound);
  while (Clock::now() < end) {
    std::string copy = *into;
    std::size_t got = 0;
    RawAnswer a;
    while (cutAnswer(&copy, &a)) ++got;
    if (got >= count) return;
    if (!readFor(std::chrono::milliseconds(50), into)) return;
  }
}

// The body as JSON, or null.
inline Value parseOr(const std::string& body) {
  Value v;
  std::string err;
  if (!json::parseJSON(body, &v, &err)) return Value();
  return v;
}

inline std::string errorOf(const std::string& body) {
  Value v = parseOr(body);
  return v.is_object() ? strOf(v, "error") : "(not a JSON object: " + body + ")";
}

// A kilobyte figure of the server's memory from /proc: VmHWM (the peak) or VmRSS.
inline long memoryKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// The connections waiting in the accept queue of the listener on 127.0.0.1:port, as
// /proc/net/tcp counts them (a listening socket's rx_queue); -1 when there is no such listener.
inline long acceptQueue(int port) {
  std::ifstream in("/proc/net/tcp");
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, address, remote, state, queues;
    row >> slot >> address >> remote >> state >> queues;
    std::size_t colon = queues.find(':');
    if (address == local && state == "0A" && colon != std::string::npos)
      return std::strtol(queues.c_str() + colon + 1, nullptr, 16);
  }
  return -1;
}

// Waits until the server has taken every connection off its accept queue, at most bound; whether it did.
inline bool waitForEmptyAcceptQueue(int port, std::chrono::milliseconds bound) {
  auto end = Clock::now() + support::scaled(bound);
  for (;;) {
    if (acceptQueue(port) == 0) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// How many sockets process pid holds open (its listeners and connections), from /proc/PID/fd.
inline long socketCount(int pid) {
  std::error_code ec;
  long n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code gone;  // a descriptor closed meanwhile
    if (std::filesystem::read_symlink(e.path(), gone).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Waits until process pid holds at most count sockets, at most bound; whether it did.
inline bool waitForSocketsAtMost(int pid, long count, std::chrono::milliseconds bound) {
  auto end = Clock::now() + support::scaled(bound);
  for (;;) {
    if (socketCount(pid) <= count) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace e2e::raw
