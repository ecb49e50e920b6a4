#include "server/connection.h"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <string_view>

#include "server/auth.h"
#include "server/listener_state.h"
#include "text/ascii.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// After an answer that closes the connection, what the peer still sends is read and dropped for
// this long, so that it gets the answer rather than a reset.
constexpr auto LingerTime = 2s;

std::string toString(beast::string_view s) { return std::string(s.data(), s.size()); }

// Whether a Content-Type names JSON, with or without parameters (charset=utf-8).
bool jsonMediaType(std::string_view type) {
  return text::asciiLower(text::trimHttpSpace(type.substr(0, type.find(';')))) == "application/json";
}

}  // namespace

Connection::Connection(tcp::socket socket, HttpServer::Impl& srv) : stream_(std::move(socket)), srv_(srv) {
  srv_.enter(this);
}

Connection::~Connection() {
  release();
  srv_.leave(this);
}

void Connection::start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readNext(); });
}

void Connection::stop() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    self->close_ = true;
    // A held request is answered at once, with what there is.
    if (self->hold_ && self->hold_->parked) self->hold_->timer.cancel();
    if (!self->busy_) self->shut();
  });
}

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
  // A stranger's body is never read: the token is checked from the head first.
  if (!showsToken(*route_, req_, res_)) {
    close_ = close_ || hasBody;
    return write();
  }
  if (!route_->authed) return startBody();
  asio::post(srv_.workers, [self = shared_from_this()] { self->checkCaller(); });
}

void Connection::checkCaller() {
  bool known = findCaller(srv_.store, *route_, req_, res_);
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
  // A request that waits is exempt from the idle deadline (and so are the others, while they run).
  stream_.expires_never();
  int seconds = route_->holdFor != nullptr ? route_->holdFor(req_) : 0;
  if (seconds > 0 && !srv_.stopping) {
    // Held before it first runs, so that a message committed while it reads wakes it.
    hold_ = std::make_unique<Hold>(stream_.get_executor());
    std::weak_ptr<Connection> weak = weak_from_this();
    auto strand = stream_.get_executor();
    hold_->ticket =
        srv_.waiters.enter(req_.caller.id, bearerToken(req_.header("authorization")), [weak, strand] {
          asio::post(strand, [weak] {
            if (auto self = weak.lock()) self->wake();
          });
        });
    hold_->end = Clock::now() + std::chrono::seconds(seconds);
    // Beyond the token's bound, or the server's, the request is answered at once.
    if (hold_->ticket == 0) hold_.reset();
    req_.mayHold = hold_ != nullptr;
  }
  run();
}

void Connection::answered() {
  if (!res_.held) {
    release();
    return write();
  }
  res_ = Response{};
  req_.waited = true;
  if (hold_->woken || srv_.stopping || Clock::now() >= hold_->end) return resume();
  hold_->parked = true;
  hold_->timer.expires_at(hold_->end);
  hold_->timer.async_wait([self = shared_from_this()](beast::error_code) {
    self->hold_->parked = false;
    self->resume();
  });
}

void Connection::resume() {
  if (srv_.stopping || Clock::now() >= hold_->end) req_.mayHold = false;
  hold_->woken = false;
  run();
}

void Connection::wake() {
  // A wake that comes after the answer finds nothing held.
  if (!hold_) return;
  hold_->woken = true;
  if (hold_->parked) hold_->timer.cancel();
}

void Connection::release() {
  if (!hold_) return;
  srv_.waiters.leave(hold_->ticket);
  hold_.reset();
}

void Connection::run() {
  auto self = shared_from_this();
  auto run = [self] {
    dispatch(self->srv_.store, *self->route_, self->req_, self->res_);
    asio::post(self->stream_.get_executor(), [self] { self->answered(); });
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
  out_ = answerBytes(res_, close_);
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

}  // namespace server
