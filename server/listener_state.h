#pragma once
// What the listener's two halves share: the accepting half (listener.cpp) and the connections
// (connection.cpp) meet in the server's state, its pools, its registry of connections and its stop.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>

#include "server/listener.h"
#include "server/thread_counts.h"
#include "server/waiters.h"

namespace server {

class Connection;

struct HttpServer::Impl {
  Impl(Store& s, HttpLimits l);
  // Accepts the next connection, and so on until the stop.
  void accept();
  // Answers one waiting client 503 when no descriptor is left to accept it with.
  void refuseOne();
  // Closes the acceptor and every connection between requests; the others end after their answer.
  void stop();
  // The registry of open connections, kept by each connection's constructor and destructor.
  void enter(Connection* c);
  void leave(Connection* c);

  Store& store;
  HttpLimits limits;
  // The bytes of the answer to a client refused for want of descriptors.
  std::string busy;
  // The registry of connections comes before the I/O objects, so that it outlives them: a
  // connection still held by a handler when they are destroyed leaves it in its destructor.
  std::mutex mu;
  std::set<Connection*> open;  // under mu
  std::size_t peak = 0;        // under mu: the most connections at once since memory was trimmed
  // The inbox requests held until a message comes; woken by the store after each commit.
  Waiters waiters;
  std::atomic<bool> stopping{false};
  std::atomic<bool> ended{false};  // the I/O threads have returned
  boost::asio::io_context ioc{IoThreads};
  // The acceptor, its retry and the stop signals share one strand: the signal's handler closes
  // the acceptor while an accept's handler may be running on another I/O thread.
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand{boost::asio::make_strand(ioc)};
  boost::asio::ip::tcp::acceptor acceptor{acceptStrand};
  boost::asio::steady_timer retry{acceptStrand};
  boost::asio::steady_timer drainTimer{ioc};
  boost::asio::signal_set signals{acceptStrand};
  boost::asio::thread_pool workers{Workers};
  boost::asio::thread_pool writers{Writers};
  boost::asio::thread_pool hashers{HashSlots};
  std::atomic<std::size_t> hashing{0};
  // A descriptor kept in reserve: when the table is full it is given up for a moment, so that a
  // waiting client is told so at once instead of sitting in the accept queue.
  int spare = -1;
};

}  // namespace server
