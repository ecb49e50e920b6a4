#include "server/listener.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/connection.h"
#include "server/http_layer.h"
#include "server/listener_state.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// After this many connections at once, memory is handed back when they have all gone.
constexpr std::size_t TrimAfter = 64;

// Descriptors kept for all but held requests: the database, its log and readers, standard
// streams, and room for the connections that come and go.
constexpr std::size_t KeptDescriptors = 256;

// Lets the process hold as many connections as its hard limit allows; the limit it then has.
std::size_t raiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlim_t wanted = rl.rlim_max;
    std::swap(rl.rlim_cur, wanted);
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      std::fprintf(stderr, "quilbo-server: cannot raise the descriptor limit\n");
      rl.rlim_cur = wanted;
    }
  }
  return rl.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(rl.rlim_cur);
}

// How many requests may be held at once: half the descriptors beyond those kept, so that held
// requests never take the ones new connections need.
std::size_t heldBound(std::size_t descriptors) {
  return descriptors > KeptDescriptors ? (descriptors - KeptDescriptors) / 2 : 0;
}

// The answer to a client refused for want of descriptors: 503, to try again in a second.
std::string busyAnswer() {
  Response res;
  answerStatus(res, 503);
  res.headers.emplace_back("Retry-After", "1");
  return answerBytes(res, true);
}

}  // namespace

HttpServer::Impl::Impl(Store& s, HttpLimits l) : store(s), limits(l), busy(busyAnswer()) {}

void HttpServer::Impl::enter(Connection* c) {
  std::lock_guard<std::mutex> lock(mu);
  open.insert(c);
  peak = std::max(peak, open.size());
}

void HttpServer::Impl::leave(Connection* c) {
  bool last = false, trim = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    open.erase(c);
    last = open.empty();
    // After a burst the buffers of its connections go back to the system, not to the heap.
    if (last && peak >= TrimAfter) {
      trim = true;
      peak = 0;
    }
  }
  if (trim) malloc_trim(0);
  if (last && stopping && !ended) asio::post(ioc, [this] { ioc.stop(); });
}

void HttpServer::Impl::refuseOne() {
  // The spare descriptor makes room for one accept: the client is told the server is busy.
  if (spare >= 0) ::close(spare);
  spare = -1;
  int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ssize_t sent = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(busy.size())) ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
  spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void HttpServer::Impl::accept() {
  // The peer is accepted on the io_context and moved onto a strand of its own only once it is
  // there: an accept that fails (no descriptor left) then leaves no strand behind in the failed
  // operation.
  acceptor.async_accept([this](beast::error_code ec, tcp::socket peer) {
    if (ec == asio::error::operation_aborted || stopping) return;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
      refuseOne();
      retry.expires_after(spare >= 0 ? 0ms : 100ms);
      retry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    if (ec) {
      // Out of memory: try again in a moment instead of spinning.
      retry.expires_after(100ms);
      retry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    beast::error_code opt;
    tcp::endpoint local = peer.local_endpoint(opt);
    tcp::socket socket(asio::make_strand(ioc));
    if (!opt) {
      tcp::socket::native_handle_type fd = peer.release(opt);
      if (!opt) socket.assign(local.protocol(), fd, opt);
      if (opt && fd >= 0) ::close(fd);
    }
    // Small answers go out at once, not after the peer's delayed acknowledgement.
    if (!opt) socket.set_option(tcp::no_delay(true), opt);
    if (!opt) std::make_shared<Connection>(std::move(socket), *this)->start();
    accept();
  });
}

void HttpServer::Impl::stop() {
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (Connection* c : open) {
      // A connection whose last owner is letting go is already closing.
      if (auto held = c->weak_from_this().lock()) live.push_back(std::move(held));
    }
    if (open.empty()) ioc.stop();
  }
  for (auto& c : live) c->stop();
  drainTimer.expires_after(limits.drain);
  drainTimer.async_wait([this](beast::error_code e) {
    if (!e) ioc.stop();
  });
}

HttpServer::HttpServer(Store& store, HttpLimits limits) : impl_(std::make_unique<Impl>(store, limits)) {
  Impl* s = impl_.get();
  store.setOnMessage([s](std::int64_t toId) { s->waiters.wake(toId); });
}

HttpServer::~HttpServer() {
  impl_->store.setOnMessage(nullptr);
  if (impl_->spare >= 0) ::close(impl_->spare);
}

bool HttpServer::listen(const std::string& host, int port, std::string* err) {
  Impl& s = *impl_;
  const std::string where =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  beast::error_code ec;
  // The stop signals are taken before the address is announced, so a quick SIGTERM still stops cleanly.
  s.signals.add(SIGINT, ec);
  if (!ec) s.signals.add(SIGTERM, ec);
  if (ec) {
    *err = "cannot take the stop signals: " + ec.message();
    return false;
  }
  tcp::endpoint endpoint;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(s.ioc);
    auto found = resolver.resolve(host, std::to_string(port), ec);
    if (ec || found.empty()) {
      *err = "cannot resolve " + host + (ec ? ": " + ec.message() : std::string());
      return false;
    }
    endpoint = *found.begin();
  }
  s.acceptor.open(endpoint.protocol(), ec);
  // SO_REUSEADDR lets a restart bind while old connections linger; SO_REUSEPORT is never set, so
  // a second server on a busy address fails here instead of sharing its connections.
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *err = "cannot listen on " + where + ": " + ec.message();
    return false;
  }
  s.waiters.setBound(heldBound(raiseDescriptorLimit()));
  s.spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (s.spare < 0) {
    *err = "cannot open /dev/null";
    return false;
  }
  return true;
}

int HttpServer::port() const {
  beast::error_code ec;
  tcp::endpoint local = impl_->acceptor.local_endpoint(ec);
  return ec ? -1 : local.port();
}

void HttpServer::run() {
  Impl& s = *impl_;
  s.signals.async_wait([&s](beast::error_code ec, int) {
    if (!ec) s.stop();
  });
  s.accept();
  auto loop = [&s] {
    // A handler that throws (out of memory) loses its connection, not the server.
    for (;;) {
      try {
        s.ioc.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "quilbo-server: %s\n", e.what());
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 1; i < IoThreads; ++i) threads.emplace_back(loop);
  loop();
  for (std::thread& t : threads) t.join();
  // The completions that the stop left queued (the aborted accept, closed connections) run now,
  // so that none is destroyed with the io_context after the strands' service.
  s.ioc.restart();
  s.ioc.poll();
  s.ended = true;
  // Handlers still running after the drain finish before the store is closed.
  s.workers.join();
  s.writers.join();
  s.hashers.join();
}

}  // namespace server
