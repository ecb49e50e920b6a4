#pragma once
// One client connection of the listener: its requests read one at a time (head, the head's checks,
// body), handed to the pools, and their answers written in order.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/http_layer.h"
#include "server/listener.h"
#include "server/routes.h"

namespace server {

// One client connection: requests are read one at a time, so pipelined ones are answered in order.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, HttpServer::Impl& srv);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts reading the first request.
  void start();
  // At a stop: a connection between requests is closed; one with a request in progress answers
  // it and then closes.
  void stop();

 private:
  // Skips empty lines before a request and waits for its first byte (idle or head deadline).
  void readNext();
  // Reads the head under its one deadline.
  void readHead();
  // The head's checks: framing, route, body bound, media type and the caller's token.
  void onHead(boost::beast::error_code ec);
  // Finds the caller on a worker, then reads the body or answers the refusal.
  void checkCaller();
  // Starts the body under its one deadline (after 100 Continue when asked for).
  void startBody();
  // Reads more of the body; a body cut short gets no answer.
  void readBody();
  // Takes the body's bytes as they came, by its framing, and hands a whole one to handle().
  void onBytes();
  // Holds the request among its caller's waiters when its route allows, then runs it.
  void handle();
  // Runs the handler on the pool of the route's cost; 503 when the hash queue is full.
  void run();
  // After the handler: writes its answer, or holds the request until a message comes to the
  // caller, the wait is over or the server stops, and runs it again then.
  void answered();
  // Runs a held request again: one last time, not to be held, once its wait is over or at a stop.
  void resume();
  // A message to the caller of a held request was committed.
  void wake();
  // Ends the hold among the waiters.
  void release();
  // Answers a status of the HTTP layer's own (close: and then closes the connection).
  void answer(int status, bool close, std::size_t bound = 0);
  // Logs the request and writes res_, then reads the next request or lingers before closing.
  void write();
  // Shuts the sending side and drops what the peer still sends, for LingerTime.
  void linger();
  void drain();
  // Closes the socket.
  void shut();

  boost::beast::tcp_stream stream_;
  HttpServer::Impl& srv_;
  // A held request's wait, on the connection's strand: it holds no worker and no store
  // connection. Made for a request that may wait only, so that other connections do not carry it.
  struct Hold {
    explicit Hold(const boost::asio::any_io_executor& strand) : timer(strand) {}
    boost::asio::steady_timer timer;
    std::uint64_t ticket = 0;  // among the waiters
    std::chrono::steady_clock::time_point end{};
    bool woken = false;   // a message came since the handler last ran
    bool parked = false;  // the timer is running
  };
  std::unique_ptr<Hold> hold_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
  const Route* route_ = nullptr;
  Request req_;
  Response res_;
  std::string out_;
  Framing framing_ = Framing::None;
  std::uint64_t length_ = 0;
  std::optional<ChunkedBody> chunked_;
  bool expectContinue_ = false;
  std::chrono::steady_clock::time_point start_{};
  std::size_t served_ = 0;
  bool close_ = false;
  std::size_t skipped_ = 0;  // empty lines before the request being read
  bool busy_ = false;        // from a whole head to the end of writing its answer
};

}  // namespace server
