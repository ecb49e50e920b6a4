#pragma once
// The HTTP/1.1 front of the server: an event-driven accept loop on Boost.Beast, whole-phase
// deadlines for each request's head and body, bounded bodies, and handlers on worker threads.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server/store.h"

namespace server {

// The time limits and sizes of the HTTP layer.
struct HttpLimits {
  std::chrono::milliseconds head{10000};   // from a request's first byte to the end of its head
  std::chrono::milliseconds body{10000};   // for the whole body
  std::chrono::milliseconds idle{2000};    // a kept-alive connection waiting for its next request
  std::chrono::milliseconds write{10000};  // for writing one answer
  std::size_t keepAliveRequests = 100;     // requests on one connection before it is closed
  std::size_t hashWaiting = 8;             // password-hash requests that may wait for a slot
  std::chrono::milliseconds drain{5000};   // for the requests in progress at a stop signal
};

// The listening server; run() serves until SIGINT or SIGTERM.
class HttpServer {
 public:
  HttpServer(Store& store, HttpLimits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0 takes a free one) with SO_REUSEADDR and never SO_REUSEPORT, so that
  // an address in use is refused; false and *err when it cannot listen.
  bool listen(const std::string& host, int port, std::string* err);
  // The bound port.
  int port() const;
  // Serves until SIGINT or SIGTERM, then lets running handlers finish.
  void run();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
