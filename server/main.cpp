// quilbo-server: a local stand-in for the chat service, on Boost.Beast and SQLite.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/auth.h"
#include "server/listener.h"
#include "server/store.h"
#include "server/thread_counts.h"
#include "text/integer.h"

namespace {

constexpr const char* Version = "quilbo-server " QUILBO_VERSION "\n";

constexpr const char* Usage =
    "Usage: quilbo-server [--listen HOST:PORT] [--db PATH]\n"
    "\n"
    "A local stand-in for the quilbo chat service: accounts, friends and messages kept in SQLite.\n"
    "Point the client at it with QUILBO_BOT_SERVER=http://127.0.0.1:8787.\n"
    "\n"
    "Options:\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:8787; port 0 takes a free one;\n"
    "                      an address in use is refused)\n"
    "  --db PATH           database file (default $XDG_DATA_HOME/quilbo-server/quilbo.db,\n"
    "                      else ~/.local/share/quilbo-server/quilbo.db; :memory: for a throwaway run)\n"
    "  -h, --help          show this help\n"
    "  -v, --version       show the version\n"
    "\n"
    "Connections are served by two event-driven threads, handlers by a few workers and password\n"
    "hashing by two more; a request's head and its body must each arrive within 10 seconds, each\n"
    "endpoint bounds its body (64 KiB at most), a token is checked before any body is read, and an\n"
    "idle kept-alive connection is closed after 2 seconds (or 100 requests). The first line on\n"
    "standard output is \"listening on http://HOST:PORT\"; one line per request goes to standard\n"
    "error. SIGINT or SIGTERM stops it: requests in progress are answered (for up to 5 seconds),\n"
    "and every committed write is kept.\n";
// The help says in words how many threads serve connections and hash passwords.
static_assert(server::IoThreads == 2 && server::HashSlots == 2, "the usage text names two of each");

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
  // The port reads as any integer the client reads, then has to lie in 0 to 65535.
  std::int64_t port = -1;
  if (!text::parseInt64(std::string_view(s).substr(colon + 1), &port) || port < 0 || port > 65535)
    return false;
  o->host = host;
  o->port = static_cast<int>(port);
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
    if (a == "-v" || a == "--version") {
      std::fputs(Version, stdout);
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

// Tightens the database file and its -wal and -shm, when they exist with a looser mode, to the
// owner only, saying so on standard error; false and *err when a mode cannot be read or set.
bool tightenModes(const std::string& db, std::string* err) {
  if (db == ":memory:" || db.empty()) return true;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string path = db + suffix;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) continue;
    if (chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
      *err = "cannot make " + path + " owner-only";
      return false;
    }
    std::fprintf(stderr, "quilbo-server: %s was readable by others (mode %04o); now 0600\n", path.c_str(),
                 static_cast<unsigned>(st.st_mode & 07777));
  }
  return true;
}

// A positive number from a test-only environment variable, or fallback; always fallback in a
// build without QUILBO_TEST_HOOKS.
std::size_t testSetting(const char* name, std::size_t fallback) {
#ifndef QUILBO_TEST_HOOKS
  (void)name;
  return fallback;
#else
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return fallback;
  std::int64_t n = 0;
  return text::parseInt64(v, &n) && n > 0 ? static_cast<std::size_t>(n) : fallback;
#endif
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
  // The file is checked (writable, intact, this server's) before anything of it is changed.
  server::Store store;
  if (!store.open(opt.db, &err) || !tightenModes(opt.db, &err)) {
    std::fprintf(stderr, "quilbo-server: %s\n", err.c_str());
    return 1;
  }
  // Test-only: the end-to-end tests shrink the bounds through these, so that a page cut, a phase
  // deadline and a full hash queue happen within a test's few seconds, a sign-up lasts long
  // enough to be stopped in, and a stop's drain outlasts that sign-up on a loaded machine.
  // Nothing else should set them.
  server::PageLimit page;
  page.messages = std::min(page.messages, testSetting("QUILBO_SERVER_TEST_PAGE_MESSAGES", page.messages));
  page.bytes = std::min(page.bytes, testSetting("QUILBO_SERVER_TEST_PAGE_BYTES", page.bytes));
  store.setPageLimit(page);
  server::HttpLimits limits;
  auto phase = std::chrono::milliseconds(testSetting("QUILBO_SERVER_TEST_PHASE_MS", 10000));
  limits.head = std::min(limits.head, phase);
  limits.body = std::min(limits.body, phase);
  limits.hashWaiting =
      std::min(limits.hashWaiting, testSetting("QUILBO_SERVER_TEST_HASH_WAITING", limits.hashWaiting));
  limits.drain = std::chrono::milliseconds(testSetting("QUILBO_SERVER_TEST_DRAIN_MS", 5000));
  server::setHashFloor(std::chrono::milliseconds(testSetting("QUILBO_SERVER_TEST_HASH_MS", 0)));

  // Writes to a closed standard error must fail, not end the process.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    std::fprintf(stderr, "quilbo-server: cannot ignore SIGPIPE\n");
    return 1;
  }
  server::HttpServer http(store, limits);
  if (!http.listen(opt.host, opt.port, &err)) {
    std::fprintf(stderr, "quilbo-server: %s\n", err.c_str());
    return 1;
  }
  bool v6 = opt.host.find(':') != std::string::npos;
  std::printf("listening on http://%s%s%s:%d\n", v6 ? "[" : "", opt.host.c_str(), v6 ? "]" : "", http.port());
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "quilbo-server: cannot write to standard output\n");
    return 1;
  }
  http.run();
  store.close();
  return 0;
}
