// quilbo-server: a local stand-in for the chat service, on cpp-httplib and SQLite.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "server/auth.h"
#include "server/routes.h"
#include "server/store.h"

namespace {

// Each open connection holds a worker while it lasts. Idle kept-alive connections are closed after
// 2 seconds, so watch loops polling every few seconds hold no worker between polls, and 64 workers
// serve many of them at once; a burst of requests (add, then say) still reuses one connection.
constexpr std::size_t Workers = 64;
constexpr std::size_t KeepAliveRequests = 100;
constexpr time_t KeepAliveSeconds = 2;

constexpr const char* Usage =
    "Usage: quilbo-server [--listen HOST:PORT] [--db PATH]\n"
    "\n"
    "A local stand-in for the quilbo chat service: accounts, friends and messages kept in SQLite.\n"
    "Point the client at it with QUILBO_BOT_SERVER=http://127.0.0.1:8787.\n"
    "\n"
    "Options:\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:8787; port 0 takes a free one)\n"
    "  --db PATH           database file (default $XDG_DATA_HOME/quilbo-server/quilbo.db,\n"
    "                      else ~/.local/share/quilbo-server/quilbo.db; :memory: for a throwaway run)\n"
    "  -h, --help          show this help\n"
    "\n"
    "Thread pool: 64 workers, each serving one connection at a time; an idle kept-alive\n"
    "connection is closed after 2 seconds (or 100 requests), so watch loops do not hold\n"
    "workers between polls. The first line on standard output is\n"
    "\"listening on http://HOST:PORT\"; one line per request goes to standard error.\n"
    "SIGINT or SIGTERM stops it, keeping every committed write.\n";

struct Options {
  std::string host = "127.0.0.1";
  int port = 8787;
  std::string db;
};

bool parseListen(const std::string& s, Options* o) {
  std::size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon + 1 >= s.size()) return false;
  std::string host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  int port = -1;
  const char* b = s.data() + colon + 1;
  const char* e = s.data() + s.size();
  auto [end, ec] = std::from_chars(b, e, port);
  if (ec != std::errc() || end != e || port < 0 || port > 65535) return false;
  o->host = host;
  o->port = port;
  return true;
}

// 0 to go on, otherwise the exit status (0 after --help, 2 for a bad command line).
int parseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    bool hasValue = false;
    std::size_t eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasValue = true;
    }
    if (a == "-h" || a == "--help") {
      std::fputs(Usage, stdout);
      return -1;
    }
    if (a != "--listen" && a != "--db") {
      std::fprintf(stderr, "quilbo-server: unknown argument %s\n%s", argv[i], Usage);
      return 2;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quilbo-server: %s needs a value\n", a.c_str());
        return 2;
      }
      value = argv[++i];
    }
    if (a == "--db") {
      o->db = value;
    } else if (!parseListen(value, o)) {
      std::fprintf(stderr, "quilbo-server: --listen wants HOST:PORT, got %s\n", value.c_str());
      return 2;
    }
  }
  return 0;
}

// The default database path, with its folder created; false and *err when there is no home.
bool defaultDb(std::string* path, std::string* err) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path dir;
  if (xdg != nullptr && xdg[0] == '/') {
    dir = std::filesystem::path(xdg) / "quilbo-server";
  } else if (home != nullptr && home[0] != '\0') {
    dir = std::filesystem::path(home) / ".local" / "share" / "quilbo-server";
  } else {
    *err = "neither XDG_DATA_HOME nor HOME is set; give --db PATH";
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *err = "creating " + dir.string() + ": " + ec.message();
    return false;
  }
  *path = (dir / "quilbo.db").string();
  return true;
}

// Runs the accept loop until SIGINT or SIGTERM (blocked in every thread) asks it to stop, and
// until the workers have finished; false when the listening socket failed.
bool serveUntilStopped(httplib::Server& svr, const sigset_t& stopSignals) {
  std::atomic<bool> done{false}, signalled{false};
  std::thread stopper([&] {
    int sig = 0;
    if (sigwait(&stopSignals, &sig) != 0) return;
    signalled.store(true);
    // The signal may come before the accept loop runs; keep asking until it has ended.
    while (!done.load()) {
      svr.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  bool ok = svr.listen_after_bind();
  done.store(true);
  // When the accept loop ended without a signal (the socket failed), the stopper still waits.
  if (!signalled.load() && pthread_kill(stopper.native_handle(), SIGTERM) != 0) {
    std::fprintf(stderr, "quilbo-server: cannot wake the signal thread\n");
  }
  stopper.join();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  int rc = parseArgs(argc, argv, &opt);
  if (rc != 0) return rc < 0 ? 0 : rc;
  // The database holds password hashes and token digests: files and folders for the owner only.
  umask(077);
  std::string err;
  if (opt.db.empty() && !defaultDb(&opt.db, &err)) {
    std::fprintf(stderr, "quilbo-server: %s\n", err.c_str());
    return 1;
  }
  if (!server::initCrypto(&err)) {
    std::fprintf(stderr, "quilbo-server: %s\n", err.c_str());
    return 1;
  }
  server::Store store;
  if (!store.open(opt.db, &err)) {
    std::fprintf(stderr, "quilbo-server: %s\n", err.c_str());
    return 1;
  }

  // The signals are taken by one thread with sigwait, so the workers never see them and stopping
  // happens outside a signal handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    std::fprintf(stderr, "quilbo-server: cannot block the stop signals\n");
    return 1;
  }
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    std::fprintf(stderr, "quilbo-server: cannot ignore SIGPIPE\n");
    return 1;
  }

  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(Workers); };
  svr.set_keep_alive_max_count(KeepAliveRequests);
  svr.set_keep_alive_timeout(KeepAliveSeconds);
  server::installRoutes(svr, store);

  int port = opt.port;
  if (port == 0) {
    port = svr.bind_to_any_port(opt.host);
  } else if (!svr.bind_to_port(opt.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "quilbo-server: cannot listen on %s:%d\n", opt.host.c_str(), opt.port);
    return 1;
  }
  bool v6 = opt.host.find(':') != std::string::npos;
  std::printf("listening on http://%s%s%s:%d\n", v6 ? "[" : "", opt.host.c_str(), v6 ? "]" : "", port);
  std::fflush(stdout);

  bool ok = serveUntilStopped(svr, stopSignals);
  store.close();
  if (!ok) {
    std::fprintf(stderr, "quilbo-server: the listening socket failed\n");
    return 1;
  }
  return 0;
}
