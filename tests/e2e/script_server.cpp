// The scriptable HTTP server of the harness, on cpp-httplib.
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <set>
#include <thread>

#include "e2e/harness.h"
#include "support/bounds.h"

namespace e2e {

namespace {

// windowBits 15 + 16 makes zlib write a gzip wrapper instead of a zlib one. The buffer is sized
// from deflateBound plus 64 bytes, so a single deflate call with Z_FINISH can finish. If init
// fails, the input comes back unchanged.
std::string gzipText(const std::string& in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return in;
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Trims the buffer to the bytes deflate actually produced.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) ADD_FAILURE() << "gzip failed";
  return out;
}

std::string lower(std::string s) {
  // tolower gets an unsigned char, since passing a negative char value is undefined.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// httplib reports the peer's and our own address as pseudo headers; they were never sent.
bool pseudoHeader(const std::string& lowerName) {
  return lowerName == "remote_addr" || lowerName == "remote_port" || lowerName == "local_addr" ||
         lowerName == "local_port";
}

// httplib keeps an idle kept-alive connection waiting for its next request until the keep-alive
// time runs out, and stop() waits for it; shutting our ends of those connections down ends them now.
void shutDownAcceptedSockets(int port) {
  // Lists the process's open descriptors through /proc/self/fd; entries that do not start with a
  // digit, such as "." and "..", are skipped.
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  std::vector<int> fds;
  for (dirent* e = ::readdir(d); e != nullptr; e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fds.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  for (int fd : fds) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.ss_family != AF_INET)
      continue;
    // The accepted sockets have the server port as their local port. The test's own client sockets
    // have it as their peer port instead, so they are left alone.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;  // the listening socket
    if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) == port) ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

// mu guards stopping, routes, used and log. Routes are keyed by method and path, with any query
// left out.
struct ScriptServer::Impl {
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::condition_variable stopCv;
  mutable std::condition_variable arrived;  // a request was logged
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, std::function<Reply(const Received&)>> routes;
  // Routes matched at least once; unusedRoutes reports the rest.
  std::set<std::pair<std::string, std::string>> used;
  std::vector<Received> log;

  void handle(const httplib::Request& req, httplib::Response& res);
  void answer(const Reply& reply, httplib::Response& res);
};

void ScriptServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  Received rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.path = req.target.substr(0, req.target.find('?'));
  for (const auto& [k, v] : req.headers) {
    std::string name = lower(k);
    if (!pseudoHeader(name)) rec.headers.emplace(name, v);
  }
  rec.body = req.body;
  rec.remotePort = req.remote_port;
  // The handler is copied under mu and called after the lock is released. A slow route therefore
  // does not block on(), requests() or other requests.
  std::function<Reply(const Received&)> fn;
  {
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(rec);
    arrived.notify_all();
    auto it = routes.find({rec.method, rec.path});
    if (it != routes.end()) {
      fn = it->second;
      used.insert(it->first);
    }
  }
  Reply reply;
  if (fn) {
    reply = fn(rec);
  } else {
    reply.status = 404;
    reply.body = "{\"error\":\"no route\"}";
  }
  if (reply.delay.count() > 0) {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate returns as soon as the destructor sets stopping, so a delayed reply ends early
    // on shutdown.
    stopCv.wait_for(lock, reply.delay, [this] { return stopping; });
  }
  answer(reply, res);
}

void ScriptServer::Impl::answer(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  std::string type = "application/json";
  for (const auto& [k, v] : reply.headers) {
    // A Content-Type among the reply's headers replaces the JSON default instead of being sent as
    // a second header.
    if (lower(k) == "content-type")
      type = v;
    else
      res.headers.emplace(k, v);
  }
  // Held in a shared_ptr because the provider lambda is stored by httplib and runs after answer
  // returns.
  auto body = std::make_shared<std::string>(reply.gzip ? gzipText(reply.body) : reply.body);
  if (reply.gzip) res.set_header("Content-Encoding", "gzip");
  // An empty body gets an explicit Content-Length of 0. An empty body with closeMidBody falls
  // through to the provider instead.
  if (body->empty() && !reply.closeMidBody) {
    res.set_header("Content-Type", type);
    res.set_header("Content-Length", "0");
    return;
  }
  // A sized content provider keeps httplib from compressing on its own, and lets a reply stop midway.
  bool cut = reply.closeMidBody;
  // At least 1, so even an empty body that is cut declares a length it never meets: with end 0,
  // the first call returns false.
  std::size_t total = std::max<std::size_t>(body->size(), 1);
  res.set_content_provider(total, type,
                           [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // For example, a 40-byte cut body gives end 20. After 20 bytes are
                             // written the provider returns false, leaving 20 of the 40 declared
                             // bytes unsent.
                             std::size_t end = cut ? body->size() / 2 : body->size();
                             if (offset >= end) return !cut;
                             std::size_t n = std::min(length, end - offset);
                             if (!sink.write(body->data() + offset, n)) return false;
                             return !(cut && offset + n >= end);
                           });
}

ScriptServer::ScriptServer() : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  auto h = [im](const httplib::Request& req, httplib::Response& res) { im->handle(req, res); };
  im->svr.Get(".*", h);
  im->svr.Post(".*", h);
  im->svr.Put(".*", h);
  im->svr.Patch(".*", h);
  im->svr.Delete(".*", h);
  im->svr.Options(".*", h);
  im->svr.set_keep_alive_timeout(60);
  im->svr.set_keep_alive_max_count(100000);
  // Binds a free port on the loopback address; 0 or less means the bind failed and no thread is
  // started.
  im->port = im->svr.bind_to_any_port("127.0.0.1");
  if (im->port <= 0) {
    ADD_FAILURE() << "ScriptServer: cannot bind 127.0.0.1";
    return;
  }
  im->thread = std::thread([im] { im->svr.listen_after_bind(); });
  // Waits up to about 2000 × 1 ms for the listen loop to run, so a request sent right after
  // construction is served.
  for (int i = 0; i < 2000 && !im->svr.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptServer::~ScriptServer() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // stopping is set and stopCv notified before stop(), so delayed handlers wake up. Idle
    // kept-alive connections are then shut down, letting the join below return promptly.
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  impl_->svr.stop();
  shutDownAcceptedSockets(impl_->port);
  if (impl_->thread.joinable()) impl_->thread.join();
}

int ScriptServer::port() const { return impl_->port; }

std::string ScriptServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void ScriptServer::on(const std::string& method, const std::string& path, Reply reply) {
  on(method, path, [reply](const Received&) { return reply; });
}

void ScriptServer::on(const std::string& method, const std::string& path,
                      std::function<Reply(const Received&)> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A second on() for the same method and path replaces the earlier route.
  impl_->routes[{method, path}] = std::move(fn);
}

void ScriptServer::sequence(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  struct State {
    std::mutex mu;
    std::vector<Reply> replies;
    std::size_t next = 0;
  };
  auto st = std::make_shared<State>();
  st->replies = std::move(replies);
  // An empty list becomes one default Reply. The last reply then repeats for every later request,
  // since next is clamped to the last index.
  if (st->replies.empty()) st->replies.emplace_back();
  on(method, path, [st](const Received&) {
    std::lock_guard<std::mutex> lock(st->mu);
    Reply r = st->replies[std::min(st->next, st->replies.size() - 1)];
    ++st->next;
    return r;
  });
}

// Each entry is "METHOD path". clear() empties only the log, so routes matched before a clear stay
// counted as used.
std::vector<std::string> ScriptServer::unusedRoutes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [key, fn] : impl_->routes)
    if (impl_->used.count(key) == 0) out.push_back(key.first + " " + key.second);
  return out;
}

std::vector<Received> ScriptServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

std::vector<Received> ScriptServer::requestsTo(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<Received> out;
  for (const Received& r : impl_->log)
    if (r.path == path) out.push_back(r);
  return out;
}

void ScriptServer::clear() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
}

bool ScriptServer::waitForRequests(const std::string& path, std::size_t count,
                                   std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Counts logged requests whose path matches, ignoring the query, and rechecks each time handle
  // notifies arrived. It returns false if the scaled bound passes before count is reached.
  return impl_->arrived.wait_for(lock, support::scaled(bound), [&] {
    std::size_t n = 0;
    for (const Received& r : impl_->log) n += r.path == path ? 1 : 0;
    return n >= count;
  });
}

}  // namespace e2e
