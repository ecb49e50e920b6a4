/*
 * Implements PeersTest on top of the helpers in peers.cpp. SetUp builds the peers in the order
 * their settings depend on: a throwaway certificate authority under the sandbox's pki folder,
 * quilbo-server and the script server, nginx (configured with their ports and the ftp listener's),
 * then tinyproxy, which needs nginx's port. Every client run goes through bot(), which points the
 * client at a per-bot config file and, by default, at the throwaway authority. accessLog reads
 * back the log format that nginxConfig defines, and TearDown stops the processes in reverse order.
 */
#include "integration/fixture.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "json/json.h"

namespace integration {

namespace {

using std::chrono::milliseconds;

// The one password registerBot gives every bot it registers.
constexpr const char* Password = "fabled482";

// The error_code overload makes a failed check report false instead of throwing.
bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

// A field the line lacks and a field logged as "name=" both give "", so tests can compare without
// checking presence first.
std::string LogLine::field(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? "" : it->second;
}

void PeersTest::SetUp() {
  std::string err;
  const std::string pki = sb_.dir() + "/pki";
  // The empty .keep file exists only so that writeFile creates the pki folder before openssl
  // writes into it.
  ASSERT_TRUE(writeFile(pki + "/.keep", "", &err)) << err;
  ASSERT_TRUE(makeAuthority(pki, &err)) << err;
  ASSERT_TRUE(writeFile(sb_.dir() + "/server/.keep", "", &err)) << err;
  server_ = std::make_unique<e2e::QuilboServer>(sb_.dir() + "/server");
  ASSERT_GT(server_->port(), 0) << "quilbo-server did not start";
  script_ = std::make_unique<e2e::ScriptServer>();
  ASSERT_GT(ftp_.port(), 0);
  // nginx must start after server_ and script_ exist, because startNginx reads their ports; the
  // proxy comes last because its config takes nginxPort_.
  ASSERT_TRUE(startNginx(&err)) << err;
  ASSERT_TRUE(startProxy(&err)) << err;

  // Only what a run is given on purpose decides trust and proxies.
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}) sb_.env().erase(name);
  sb_.env()["QUILBO_BOT_SERVER"] = origin();
}

// Stops in reverse start order; server_ is null when SetUp failed before creating it.
void PeersTest::TearDown() {
  proxy_.stop();
  nginx_.stop();
  if (server_) server_->stop();
}

bool PeersTest::startNginx(std::string* err) {
  const std::string dir = sb_.dir() + "/nginx";
  if (!writeFile(dir + "/tmp/.keep", "", err) || !writeFile(dir + "/www/.keep", "", err)) return false;
  // A port found free can be taken by someone else before nginx binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    NginxSetup s;
    s.dir = dir;
    s.certDir = sb_.dir() + "/pki";
    s.port = freePort();
    s.upstreamPort = server_->port();
    s.scriptPort = script_->port();
    s.ftpPort = ftp_.port();
    if (!writeFile(dir + "/nginx.conf", nginxConfig(s), err)) return false;
    // A pid file left by an earlier attempt would end the wait below before this nginx has bound
    // its port.
    std::filesystem::remove(dir + "/nginx.pid");
    // A process that cannot be started at all is not retried; only the readiness checks below lead
    // to another port.
    if (!nginx_.start(
            {"nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf", "-g", "daemon off;"},
            dir + "/nginx.out", err)) {
      return false;
    }
    // The pid file is written once the listening sockets are bound.
    for (int i = 0; i < 500 && nginx_.running() && !fileExists(dir + "/nginx.pid"); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    // Success needs all three: nginx still running, its pid file written, and the port accepting
    // within 5 s.
    if (nginx_.running() && fileExists(dir + "/nginx.pid") && waitForPort(s.port, milliseconds(5000))) {
      nginxPort_ = s.port;
      return true;
    }
    nginx_.stop();
  }
  *err = "nginx did not start; see " + dir + "/error.log";
  return false;
}

bool PeersTest::startProxy(std::string* err) {
  const std::string dir = sb_.dir() + "/proxy";
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = freePort();
    // The proxy's ConnectPort is nginx's port, so tunnels to any other port are refused.
    if (!writeFile(dir + "/tinyproxy.conf", tinyproxyConfig(dir, port, nginxPort_), err)) return false;
    if (!proxy_.start({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, dir + "/tinyproxy.out", err))
      return false;
    if (waitForPort(port, milliseconds(5000)) && proxy_.running()) {
      proxyPort_ = port;
      return true;
    }
    proxy_.stop();
  }
  *err = "tinyproxy did not start; see " + dir + "/tinyproxy.out";
  return false;
}

std::string PeersTest::origin() const { return "https://127.0.0.1:" + std::to_string(nginxPort_); }

std::string PeersTest::proxyUrl() const { return "http://127.0.0.1:" + std::to_string(proxyPort_); }

std::string PeersTest::configPath(const std::string& who) const { return sb_.dir() + "/" + who + ".json"; }

// A missing or unparsable config file gives "", so tokens can be checked before a bot has
// registered.
std::string PeersTest::token(const std::string& who) const {
  json::Value v;
  std::string err;
  if (!json::parseJSON(sb_.read(configPath(who)), &v, &err)) return "";
  return json::str(json::member(v, "token"));
}

e2e::Result PeersTest::bot(const std::string& who, std::vector<std::string> args, const Env& extra,
                           bool trust) {
  e2e::Run run{std::move(args)};
  run.env = extra;
  // Set after copying extra, so this entry wins over a QUILBO_BOT_CONFIG passed in extra.
  run.env["QUILBO_BOT_CONFIG"] = configPath(who);
  // With trust false nothing names ca.pem, and SetUp has already erased the sandbox's certificate
  // variables.
  if (trust) run.env["SSL_CERT_FILE"] = sb_.dir() + "/pki/ca.pem";
  run.timeout = milliseconds(30000);
  return sb_.bot(run);
}

void PeersTest::registerBot(const std::string& who, const std::string& nick) {
  // The ASSERTs only return from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test.
  e2e::Result r = bot(who, {"register", "--user", who, "--pass", Password, "--nick", nick});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(token(who).empty());
}

void PeersTest::useServer(const std::string& who, const std::string& server) {
  e2e::Result r = bot(who, {"config", "--server", server});
  ASSERT_EQ(r.status, 0) << r.err;
}

void PeersTest::addFile(const std::string& path, const std::string& content) {
  std::string err;
  // The path is relative to nginx/www, which nginx serves under /files/.
  ASSERT_TRUE(writeFile(sb_.dir() + "/nginx/www/" + path, content, &err)) << err;
}

std::vector<LogLine> PeersTest::accessLog() const {
  // nginx logs a request just after the client has its answer: wait until the log has been
  // still for a moment (at most 3 s) so that the last request is in it.
  const std::string path = sb_.dir() + "/nginx/access.log";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::uintmax_t now = std::filesystem::file_size(path, ec);
    // Two equal sizes 150 ms apart count as still. A missing log gives the same error value twice,
    // so the loop ends after one pause and readLines returns an empty list.
    if (now == size) break;
    size = now;
  }
  std::vector<LogLine> out;
  for (const std::string& raw : readLines(path)) {
    LogLine l;
    l.raw = raw;
    std::istringstream in(raw);
    in >> l.protocol >> l.status >> l.method >> l.uri;
    std::string word;
    while (in >> word) {
      std::size_t eq = word.find('=');
      // The value is everything after the first '=', so "ulen=" stores ""; words without '=' are
      // skipped, and a repeated key keeps its last value.
      if (eq != std::string::npos) l.fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    out.push_back(l);
  }
  return out;
}

std::vector<std::string> PeersTest::proxyConnects() const {
  std::vector<std::string> out;
  for (const std::string& line : readLines(sb_.dir() + "/proxy/tinyproxy.log")) {
    // Only lines with this substring count as tunnels; all other proxy log lines are ignored.
    if (line.find("): CONNECT ") != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace integration
