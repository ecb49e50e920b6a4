#include "server/listener.h"

#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/routes.h"
#include "text/ascii.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Two threads move bytes and never block; handlers (SQLite) run on a few workers, and password
// hashing on its own two, the number of hashes auth lets run at once.
constexpr int IoThreads = 2;
constexpr int Workers = 4;
constexpr std::size_t HashWorkers = 2;
constexpr std::uint32_t MaxHead = 16 * 1024;
// After an answer that closes the connection, what the peer still sends is read and dropped for
// this long, so that it gets the answer rather than a reset.
constexpr auto LingerTime = 2s;

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return status >= 500 ? "Internal Server Error" : "Error";
  }
}

std::string toString(beast::string_view s) { return std::string(s.data(), s.size()); }

}  // namespace

struct HttpServer::Impl {
  Impl(Store& s, HttpLimits l) : store(s), limits(l) {}
  void accept();

  Store& store;
  HttpLimits limits;
  asio::io_context ioc{IoThreads};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  asio::signal_set signals{ioc};
  asio::thread_pool workers{Workers};
  asio::thread_pool hashers{HashWorkers};
  std::atomic<std::size_t> hashing{0};
};

namespace {

// One client connection: requests are read one at a time, so pipelined ones are answered in order.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HttpServer::Impl& srv) : stream_(std::move(socket)), srv_(srv) {}

  void start() { asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readNext(); }); }

 private:
  void readNext();
  void readHead();
  void onHead(beast::error_code ec);
  void readBody();
  void onBody(beast::error_code ec);
  void handle();
  void answer(int status, bool close);
  void write();
  void linger();
  void drain();
  void shut();

  beast::tcp_stream stream_;
  HttpServer::Impl& srv_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const Route* route_ = nullptr;
  Request req_;
  Response res_;
  std::string out_;
  Clock::time_point start_{};
  std::size_t served_ = 0;
  bool close_ = false;
};

void Connection::readNext() {
  if (buffer_.size() > 0) return readHead();
  // Waiting for a request's first byte: the idle time of a kept-alive connection, or for a new
  // connection the head's deadline.
  stream_.expires_after(served_ == 0 ? srv_.limits.head : srv_.limits.idle);
  stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec) return self->shut();
    self->buffer_.commit(n);
    self->readHead();
  });
}

void Connection::readHead() {
  parser_.emplace();
  parser_->header_limit(MaxHead);
  parser_->body_limit(static_cast<std::uint64_t>(MaxBody));
  req_ = Request{};
  res_ = Response{};
  route_ = nullptr;
  start_ = Clock::time_point{};
  // One deadline for the whole head, however slowly its bytes come.
  stream_.expires_after(srv_.limits.head);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
}

void Connection::onHead(beast::error_code ec) {
  if (ec == http::error::header_limit) return answer(431, true);
  // A Content-Length over the bound is refused from the head, before any of the body is read.
  if (ec == http::error::body_limit) return answer(413, true);
  if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == http::error::partial_message) return shut();
  if (ec && ec.category() == beast::http::make_error_code(http::error::bad_method).category()) return answer(400, true);
  if (ec) return shut();
  start_ = Clock::now();
  const auto& head = parser_->get();
  req_.method = toString(head.method_string());
  req_.target = toString(head.target());
  req_.path = req_.target.substr(0, req_.target.find('?'));
  ++served_;
  close_ = !head.keep_alive() || served_ >= srv_.limits.keepAliveRequests;
  boost::optional<std::uint64_t> length = parser_->content_length();
  if (length && *length > MaxBody) return answer(413, true);
  route_ = findRoute(req_.method, req_.path);
  bool hasBody = !parser_->is_done();
  // No body is read for a path that has no handler: answered at once, and the connection closed.
  if (route_ == nullptr) return answer(404, close_ || hasBody);
  if (!hasBody) return handle();
  if (beast::iequals(head[http::field::expect], "100-continue")) {
    out_ = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(srv_.limits.write);
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code e, std::size_t) {
      if (e) return self->shut();
      self->readBody();
    });
    return;
  }
  readBody();
}

void Connection::readBody() {
  // One deadline for the whole body; the parser stops at MaxBody however the body is framed.
  stream_.expires_after(srv_.limits.body);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
}

void Connection::onBody(beast::error_code ec) {
  if (ec == http::error::body_limit) return answer(413, true);
  if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == http::error::partial_message) return shut();
  if (ec && ec.category() == beast::http::make_error_code(http::error::bad_method).category()) return answer(400, true);
  if (ec) return shut();
  handle();
}

void Connection::handle() {
  auto& message = parser_->get();
  for (const auto& field : message) {
    req_.headers.emplace_back(text::asciiLower(std::string_view(field.name_string().data(), field.name_string().size())),
                              toString(field.value()));
  }
  req_.body = std::move(message.body());
  parser_.reset();
  auto self = shared_from_this();
  auto run = [self] {
    dispatch(self->srv_.store, self->route_, self->req_, self->res_);
    asio::post(self->stream_.get_executor(), [self] { self->write(); });
  };
  if (route_->cost == Cost::Light) return asio::post(srv_.workers, run);
  // Beyond the running hashes and a short queue, a login is refused at once rather than waiting.
  if (srv_.hashing.fetch_add(1) >= HashWorkers + srv_.limits.hashWaiting) {
    srv_.hashing.fetch_sub(1);
    return answer(503, false);
  }
  asio::post(srv_.hashers, [self, run] {
    run();
    self->srv_.hashing.fetch_sub(1);
  });
}

void Connection::answer(int status, bool close) {
  if (close) close_ = true;
  res_ = Response{};
  answerStatus(res_, status);
  write();
}

void Connection::write() {
  long long ms = 0;
  if (start_ != Clock::time_point{}) {
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  }
  logRequest(req_.method, req_.path, res_.status, ms);
  out_.clear();
  out_.reserve(res_.body.size() + 160);
  out_ += "HTTP/1.1 ";
  out_ += std::to_string(res_.status);
  out_ += ' ';
  out_ += reason(res_.status);
  out_ += "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ";
  out_ += std::to_string(res_.body.size());
  out_ += close_ ? "\r\nConnection: close\r\n\r\n" : "\r\nConnection: keep-alive\r\n\r\n";
  out_ += res_.body;
  res_.body.clear();
  stream_.expires_after(srv_.limits.write);
  asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->shut();
    if (self->close_) return self->linger();
    self->readNext();
  });
}

void Connection::linger() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return shut();
  buffer_.clear();
  stream_.expires_after(LingerTime);
  drain();
}

void Connection::drain() {
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->shut();
    self->drain();
  });
}

void Connection::shut() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

// Lets the process hold as many connections as its hard limit allows.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) std::fprintf(stderr, "quilbo-server: cannot raise the descriptor limit\n");
}

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: try again in a moment instead of spinning.
      retry.expires_after(100ms);
      retry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    // Small answers go out at once, not after the peer's delayed acknowledgement.
    beast::error_code opt;
    socket.set_option(tcp::no_delay(true), opt);
    if (!opt) std::make_shared<Connection>(std::move(socket), *this)->start();
    accept();
  });
}

HttpServer::HttpServer(Store& store, HttpLimits limits) : impl_(std::make_unique<Impl>(store, limits)) {}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(const std::string& host, int port, std::string* err) {
  Impl& s = *impl_;
  const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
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
  raiseDescriptorLimit();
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
    if (ec) return;
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.retry.cancel();
    s.ioc.stop();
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
  // Handlers already running finish their writes before the store is closed.
  s.workers.join();
  s.hashers.join();
}

}  // namespace server
