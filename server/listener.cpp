#include "server/listener.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "server/auth.h"
#include "server/http_layer.h"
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

// Two threads move bytes and never block; handlers (SQLite) run on a few workers, the ones that
// write on two threads of their own (writes take the store's one writer in turn, so that more
// would only wait, and a queue of them holds up no read), and password hashing on as many
// threads as auth lets hashes run at once.
constexpr int IoThreads = 2;
constexpr int Workers = 4;
constexpr int Writers = 2;
// After an answer that closes the connection, what the peer still sends is read and dropped for
// this long, so that it gets the answer rather than a reset.
constexpr auto LingerTime = 2s;
// How long a stop waits for the requests in progress to be answered.
constexpr auto DrainTime = 5s;
// After this many connections at once, memory is handed back when they have all gone.
constexpr std::size_t TrimAfter = 64;

std::string toString(beast::string_view s) { return std::string(s.data(), s.size()); }

// Whether a Content-Type names JSON, with or without parameters (charset=utf-8).
bool jsonMediaType(std::string_view type) {
  std::string_view bare = type.substr(0, type.find(';'));
  while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\t')) bare.remove_suffix(1);
  while (!bare.empty() && (bare.front() == ' ' || bare.front() == '\t')) bare.remove_prefix(1);
  return text::asciiLower(bare) == "application/json";
}

class Connection;

}  // namespace

struct HttpServer::Impl {
  Impl(Store& s, HttpLimits l) : store(s), limits(l) {}
  void accept();
  void refuseOne();
  void stop();
  void enter(Connection* c);
  void leave(Connection* c);

  Store& store;
  HttpLimits limits;
  // The registry of connections comes before the I/O objects, so that it outlives them: a
  // connection still held by a handler when they are destroyed leaves it in its destructor.
  std::mutex mu;
  std::set<Connection*> open;  // under mu
  std::size_t peak = 0;        // under mu: the most connections at once since memory was trimmed
  std::atomic<bool> stopping{false};
  std::atomic<bool> ended{false};  // the I/O threads have returned
  asio::io_context ioc{IoThreads};
  // The acceptor, its retry and the stop signals share one strand: the signal's handler closes
  // the acceptor while an accept's handler may be running on another I/O thread.
  asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{acceptStrand};
  asio::steady_timer retry{acceptStrand};
  asio::steady_timer drainTimer{ioc};
  asio::signal_set signals{acceptStrand};
  asio::thread_pool workers{Workers};
  asio::thread_pool writers{Writers};
  asio::thread_pool hashers{HashSlots};
  std::atomic<std::size_t> hashing{0};
  // A descriptor kept in reserve: when the table is full it is given up for a moment, so that a
  // waiting client is told so at once instead of sitting in the accept queue.
  int spare = -1;
};

namespace {

// One client connection: requests are read one at a time, so pipelined ones are answered in order.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HttpServer::Impl& srv) : stream_(std::move(socket)), srv_(srv) {
    srv_.enter(this);
  }
  ~Connection() { srv_.leave(this); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readNext(); });
  }
  // At a stop: a connection between requests is closed; one with a request in progress answers
  // it and then closes.
  void stop() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->close_ = true;
      if (!self->busy_) self->shut();
    });
  }

 private:
  void readNext();
  void readHead();
  void onHead(beast::error_code ec);
  void checkCaller();
  void startBody();
  void readBody();
  void onBytes();
  void handle();
  void answer(int status, bool close, std::size_t bound = 0);
  void write();
  void linger();
  void drain();
  void shut();

  beast::tcp_stream stream_;
  HttpServer::Impl& srv_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  const Route* route_ = nullptr;
  Request req_;
  Response res_;
  std::string out_;
  Framing framing_ = Framing::None;
  std::uint64_t length_ = 0;
  std::optional<ChunkedBody> chunked_;
  bool expectContinue_ = false;
  Clock::time_point start_{};
  std::size_t served_ = 0;
  bool close_ = false;
  std::size_t skipped_ = 0;  // empty lines before the request being read
  bool busy_ = false;        // from a whole head to the end of writing its answer
};

void Connection::readNext() {
  if (srv_.stopping) return shut();
  // Empty lines before a request line are skipped (RFC 9112, 2.2).
  std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  std::size_t skip = 0;
  while (skip < pending.size() &&
         (pending[skip] == '\n' ||
          (pending[skip] == '\r' && skip + 1 < pending.size() && pending[skip + 1] == '\n'))) {
    skip += pending[skip] == '\r' ? 2 : 1;
  }
  buffer_.consume(skip);
  // An endless run of empty lines is no request.
  skipped_ += skip;
  if (skipped_ > 64) return answer(400, true);
  bool onlyCr = buffer_.size() == 1 && pending[skip] == '\r';
  if (buffer_.size() > 0 && !onlyCr) return readHead();
  if (buffer_.size() == 0 && buffer_.capacity() > std::size_t{64} * 1024) buffer_.shrink_to_fit();
  // Waiting for a request's first byte: the idle time of a kept-alive connection, or for a new
  // connection the head's deadline.
  stream_.expires_after(served_ == 0 ? srv_.limits.head : srv_.limits.idle);
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec) return self->shut();
                            self->buffer_.commit(n);
                            self->readNext();
                          });
}

void Connection::readHead() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(MaxHead));
  // Bodies are read here, not by the parser, under the bound of their route: the parser stops
  // at the end of the head whatever the framing.
  parser_->body_limit(boost::none);
  parser_->skip(true);
  req_ = Request{};
  res_ = Response{};
  route_ = nullptr;
  chunked_.reset();
  start_ = Clock::time_point{};
  // One deadline for the whole head, however slowly its bytes come.
  stream_.expires_after(srv_.limits.head);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
}

void Connection::onHead(beast::error_code ec) {
  if (ec == http::error::header_limit) return answer(431, true);
  if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == http::error::partial_message)
    return shut();
  // Any other fault of the head (a bad line ending, conflicting lengths) is answered 400.
  if (ec && ec.category() == beast::http::make_error_code(http::error::bad_method).category())
    return answer(400, true);
  if (ec) return shut();
  busy_ = true;
  skipped_ = 0;
  start_ = Clock::now();
  const auto& head = parser_->get();
  req_.method = toString(head.method_string());
  req_.target = originForm(toString(head.target()));
  req_.path = req_.target.substr(0, req_.target.find('?'));
  HeadFraming framing;
  framing.http11 = head.version() >= 11;
  for (const auto& field : head) {
    std::string name =
        text::asciiLower(std::string_view(field.name_string().data(), field.name_string().size()));
    req_.headers.emplace_back(name, toString(field.value()));
  }
  framing.fields = req_.headers;
  ++served_;
  close_ = close_ || !head.keep_alive() || served_ >= srv_.limits.keepAliveRequests || srv_.stopping;
  expectContinue_ = beast::iequals(head[http::field::expect], "100-continue");
  boost::optional<std::uint64_t> length = parser_->content_length();
  parser_.reset();
  int refused = checkFraming(framing, &framing_);
  if (refused != 0) return answer(refused, true);
  length_ = framing_ == Framing::Length && length ? *length : 0;
  bool hasBody = framing_ == Framing::Chunked || length_ > 0;
  route_ = findRoute(req_.method, req_.path);
  // HEAD is served by no route: its answer is a head alone, 405 for a path that exists.
  if (req_.method == "HEAD") {
    if (!allowedMethods(req_.path).empty()) return answer(405, hasBody);
    return answer(404, hasBody);
  }
  // No body is read for a path that has no handler: answered at once, and the connection closed.
  if (route_ == nullptr) return answer(404, hasBody);
  if (length_ > route_->maxBody) return answer(413, true, route_->maxBody);
  if (hasBody && req_.method == "POST" && !jsonMediaType(req_.header("content-type")))
    return answer(415, true);
  if (!route_->authed) return startBody();
  // A stranger's body is never read: the token is checked from the head first.
  if (bearerToken(req_.header("authorization")).empty()) {
    sendError(res_, 401, "要先登录");
    close_ = close_ || hasBody;
    return write();
  }
  asio::post(srv_.workers, [self = shared_from_this()] { self->checkCaller(); });
}

void Connection::checkCaller() {
  bool known = false;
  try {
    known = authorize(srv_.store, *route_, req_, res_);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "handler failed: %s\n", e.what());
    answerStatus(res_, 500);
  }
  asio::post(stream_.get_executor(), [self = shared_from_this(), known] {
    if (known) return self->startBody();
    self->close_ = self->close_ || self->framing_ == Framing::Chunked || self->length_ > 0;
    self->write();
  });
}

void Connection::startBody() {
  if (framing_ == Framing::None || (framing_ == Framing::Length && length_ == 0)) return handle();
  if (framing_ == Framing::Chunked) chunked_.emplace(route_->maxBody);
  // One deadline for the whole body, however it is framed.
  stream_.expires_after(srv_.limits.body);
  if (!expectContinue_) return onBytes();
  out_ = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(stream_, asio::buffer(out_),
                    [self = shared_from_this()](beast::error_code e, std::size_t) {
                      if (e) return self->shut();
                      self->stream_.expires_after(self->srv_.limits.body);
                      self->onBytes();
                    });
}

void Connection::onBytes() {
  std::string_view got(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (chunked_) {
    std::size_t used = 0;
    ChunkedBody::State state = chunked_->feed(got, &used, &req_.body);
    buffer_.consume(used);
    if (state == ChunkedBody::State::Bad) return answer(400, true);
    if (state == ChunkedBody::State::TooLarge) return answer(413, true, route_->maxBody);
    if (state == ChunkedBody::State::Done) return handle();
  } else {
    std::size_t want = static_cast<std::size_t>(length_) - req_.body.size();
    std::size_t take = std::min(want, got.size());
    req_.body.append(got.data(), take);
    buffer_.consume(take);
    if (req_.body.size() == length_) return handle();
  }
  readBody();
}

void Connection::readBody() {
  stream_.async_read_some(buffer_.prepare(16384),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            // A body cut short (timeout, the peer gone) gets no answer.
                            if (ec) return self->shut();
                            self->buffer_.commit(n);
                            self->onBytes();
                          });
}

void Connection::handle() {
  stream_.expires_never();
  auto self = shared_from_this();
  auto run = [self] {
    dispatch(self->srv_.store, self->route_, self->req_, self->res_);
    asio::post(self->stream_.get_executor(), [self] { self->write(); });
  };
  if (route_->cost == Cost::Light) return asio::post(srv_.workers, run);
  if (route_->cost == Cost::Write) return asio::post(srv_.writers, run);
  // Beyond the running hashes and a short queue, a login is refused at once rather than waiting.
  if (srv_.hashing.fetch_add(1) >= HashSlots + srv_.limits.hashWaiting) {
    srv_.hashing.fetch_sub(1);
    return answer(503, false);
  }
  asio::post(srv_.hashers, [self, run] {
    run();
    self->srv_.hashing.fetch_sub(1);
  });
}

void Connection::answer(int status, bool close, std::size_t bound) {
  if (close) close_ = true;
  res_ = Response{};
  answerStatus(res_, status, bound);
  if (status == 405) res_.headers.emplace_back("Allow", allowedMethods(req_.path));
  write();
}

void Connection::write() {
  busy_ = true;
  long long ms = 0;
  if (start_ != Clock::time_point{}) {
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  }
  logRequest(req_.method, req_.path, res_.status, ms);
  if (srv_.stopping) close_ = true;
  // An answer to HEAD is its head alone.
  if (req_.method == "HEAD") res_.body.clear();
  out_.clear();
  out_.reserve(res_.body.size() + 200);
  out_ += "HTTP/1.1 ";
  out_ += std::to_string(res_.status);
  out_ += ' ';
  out_ += statusText(res_.status);
  out_ += "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ";
  out_ += std::to_string(res_.body.size());
  for (const auto& [name, value] : res_.headers) {
    out_ += "\r\n";
    out_ += name;
    out_ += ": ";
    out_ += value;
  }
  out_ += close_ ? "\r\nConnection: close\r\n\r\n" : "\r\nConnection: keep-alive\r\n\r\n";
  out_ += res_.body;
  res_.body.clear();
  req_.body.clear();
  req_.body.shrink_to_fit();
  stream_.expires_after(srv_.limits.write);
  asio::async_write(stream_, asio::buffer(out_),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->busy_ = false;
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
  // What is dropped needs no room: a small buffer, however many connections linger.
  if (buffer_.capacity() > 4096) buffer_.shrink_to_fit();
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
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
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
    std::fprintf(stderr, "quilbo-server: cannot raise the descriptor limit\n");
}

constexpr std::string_view Busy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
    "42\r\n"
    "Retry-After: 1\r\nConnection: close\r\n\r\n{\"error\":\"服务器正忙，稍后再试\"}";

}  // namespace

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
    ssize_t sent = ::send(fd, Busy.data(), Busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(Busy.size())) ::shutdown(fd, SHUT_WR);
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
  drainTimer.expires_after(DrainTime);
  drainTimer.async_wait([this](beast::error_code e) {
    if (!e) ioc.stop();
  });
}

HttpServer::HttpServer(Store& store, HttpLimits limits) : impl_(std::make_unique<Impl>(store, limits)) {}

HttpServer::~HttpServer() {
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
  raiseDescriptorLimit();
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
