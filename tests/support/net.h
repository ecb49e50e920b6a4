#pragma once
// Loopback sockets for the tests: free and closed ports, a wait for a listener, and a listener
// that never answers.
#include <chrono>
#include <string>

namespace support {

// A TCP port on 127.0.0.1 that nothing listens on at the time of asking (bound to port 0, read,
// closed): free for a peer to take, or closed for a client to be refused; 0 on failure.
int freePort();
inline int closedPort() { return freePort(); }
// http://127.0.0.1:PORT of such a port; the test fails when none could be found.
std::string closedUrl();

// True once something accepts connections on 127.0.0.1:port within the limit.
bool waitForPort(int port, std::chrono::milliseconds limit);

// A socket of this type (SOCK_STREAM, maybe with SOCK_NONBLOCK) listening on 127.0.0.1 and a free
// port, closed on exec; -1 when that fails, else the descriptor and *port.
int listenOnLoopback(int type, int* port);

// A listening socket on 127.0.0.1 and a free port that never accepts: connections succeed and then
// hear nothing; it only tells whether anyone tried to connect. Closed when destroyed.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // The port, or 0 when the socket could not be set up (the test has then failed).
  int port() const { return port_; }
  // http://127.0.0.1:PORT
  std::string url() const;
  // True when a connection is waiting to be accepted (one is taken off the queue).
  bool connected();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace support
