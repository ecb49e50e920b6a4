// One tool call on a running `quilbo-bot mcp` against the same work done by a command spawned per
// call, alternately, and the medians of their wall time, CPU time (user + system) and peak memory.
// Usage: bench_mcp_call [--during-waits N] RUNS OUT TOOL ARGUMENTS_JSON MCP_COMMAND... ::: COMMAND...
//   MCP_COMMAND is started once and initialised; each run then sends one tools/call of TOOL with
//   ARGUMENTS_JSON on its standard input and waits for the answer, and spawns COMMAND once (its
//   standard output goes to OUT). A failed call or a command that exits non-zero ends the run.
//   The server's CPU per call comes from its threads' scheduler statistics around the call; its
//   peak memory is its VmHWM at the end. With --during-waits N, N 50-second wait_for_messages
//   calls are sent before the runs and left pending, so that each call is answered beside them.
//   Prints: wallA wallB cpuA cpuB rssA rssB (ms, KiB).
// Also: bench_mcp_call --say-to-wait RUNS MCP_COMMAND... ::: SAY_COMMAND...
//   Each run sends a wait_for_messages from the last cursor, runs SAY_COMMAND (which sends the
//   server's account a message) after a random pause of up to 1.5 s, and times from the end of
//   SAY_COMMAND to the wait's answer. Prints: p50 p90 (ms).
// And: bench_mcp_call --wait-requests N SECONDS LOG MCP_COMMAND...
//   Leaves N 50-second waits pending for SECONDS (less than 50) and counts the inbox requests that
//   the service logged meanwhile (LOG: its request log, one line a request). Prints: per minute.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_mcp_call: %s%s%s\n", what.c_str(), errno != 0 ? ": " : "",
               errno != 0 ? std::strerror(errno) : "");
  std::exit(1);
}

double nowMs() {
  timespec t{};
  if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) die("clock_gettime");
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double msOf(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<char*> argvOf(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The MCP server as a child with pipes on its standard input and output.
struct Server {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffered;
  long nextId = 1;

  void start(const std::vector<std::string>& words) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) die("pipe");
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) die("/dev/null");
    pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(126);
      if (dup2(toChild[0], 0) < 0 || dup2(fromChild[1], 1) < 0 || dup2(devNull, 2) < 0) _exit(126);
      std::vector<char*> argv = argvOf(words);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (close(toChild[0]) != 0 || close(fromChild[1]) != 0 || close(devNull) != 0) die("close");
    in = toChild[1];
    out = fromChild[0];
  }

  void send(const std::string& line) {
    std::string all = line + "\n";
    std::size_t done = 0;
    while (done < all.size()) {
      ssize_t n = write(in, all.data() + done, all.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("writing to the MCP server");
      done += static_cast<std::size_t>(n);
    }
  }

  std::string readLine() {
    for (;;) {
      std::size_t nl = buffered.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = read(out, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) die("reading from the MCP server");
      if (n == 0) {
        errno = 0;
        die("the MCP server closed its standard output");
      }
      buffered.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends a request and returns its result, passing over notifications; an error answer, or a
  // tool result marked as an error, ends the run.
  nlohmann::json call(const std::string& method, const nlohmann::json& params) {
    long id = nextId++;
    send(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    for (;;) {
      std::string line = readLine();
      nlohmann::json m = nlohmann::json::parse(line, nullptr, false);
      errno = 0;
      if (m.is_discarded() || !m.is_object()) die("not a JSON-RPC message: " + line);
      if (!m.contains("id")) continue;
      if (m["id"] != id) die("an answer to another request: " + line);
      if (!m.contains("result")) die(method + " failed: " + line);
      const nlohmann::json& r = m["result"];
      if (r.is_object() && r.contains("isError") && r["isError"] == true) die(method + " failed: " + line);
      return r;
    }
  }

  // The CPU time of all its threads so far, in milliseconds.
  double cpuMs() const {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) die(dir);
    double ns = 0;
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string path = dir + "/" + e->d_name + "/schedstat";
      std::FILE* f = std::fopen(path.c_str(), "r");
      if (f == nullptr) continue;  // a thread that has just ended
      unsigned long long onCpu = 0;
      if (std::fscanf(f, "%llu", &onCpu) == 1) ns += static_cast<double>(onCpu);
      std::fclose(f);
    }
    closedir(d);
    return ns / 1e6;
  }

  // Its peak resident memory so far, in KiB.
  double peakKiB() const {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) die(path);
    char line[256];
    double kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtod(line + 6, nullptr);
    }
    std::fclose(f);
    return kib;
  }

  // Closes its standard input, which ends it, and waits.
  void stop() {
    if (close(in) != 0) die("close");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) die("waitpid");
    }
    if (close(out) != 0) die("close");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      errno = 0;
      die("the MCP server did not exit 0");
    }
  }
};

struct Sample {
  double wallMs = 0, cpuMs = 0, rssKiB = 0;
};

// Runs the command once with standard input /dev/null and standard output to out.
Sample spawnOnce(const std::vector<std::string>& words, const std::string& out) {
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) die("/dev/null");
  int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (outFd < 0) die(out);
  double start = nowMs();
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(126);
    if (dup2(devNull, 0) < 0 || dup2(outFd, 1) < 0 || dup2(devNull, 2) < 0) _exit(126);
    std::vector<char*> argv = argvOf(words);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) die("wait4");
  }
  Sample s;
  s.wallMs = nowMs() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    errno = 0;
    die(words.front() + " " + (words.size() > 1 ? words[1] : "") + " failed");
  }
  s.cpuMs = msOf(ru.ru_utime) + msOf(ru.ru_stime);
  s.rssKiB = static_cast<double>(ru.ru_maxrss);
  if (close(outFd) != 0 || close(devNull) != 0) die("close");
  return s;
}

}  // namespace

// Starts the MCP server and initialises it.
void startInitialised(Server& server, const std::vector<std::string>& mcp) {
  server.start(mcp);
  server.call("initialize", {{"protocolVersion", "2025-11-25"},
                             {"capabilities", nlohmann::json::object()},
                             {"clientInfo", {{"name", "bench_mcp_call"}, {"version", "1.0.0"}}}});
  server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

// Sends n 50-second waits and leaves them pending; their ids are strings, so that no answer of
// the runs is taken for theirs.
void sendWaits(Server& server, int n) {
  nlohmann::json wait = {{"name", "wait_for_messages"}, {"arguments", {{"timeout_seconds", 50}}}};
  for (int i = 0; i < n; ++i) {
    server.send(nlohmann::json{
        {"jsonrpc", "2.0"}, {"id", "wait" + std::to_string(i)}, {"method", "tools/call"}, {"params", wait}}
                    .dump());
  }
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

int sayToWait(int runs, const std::vector<std::string>& mcp, const std::vector<std::string>& say) {
  Server server;
  startInitialised(server, mcp);
  std::string cursor;
  std::vector<double> lat;
  std::srand(static_cast<unsigned>(nowMs()));
  for (int i = 0; i < runs; ++i) {
    nlohmann::json args = {{"timeout_seconds", 25}};
    if (!cursor.empty()) args["cursor"] = cursor;
    long id = server.nextId++;
    server.send(nlohmann::json{{"jsonrpc", "2.0"},
                               {"id", id},
                               {"method", "tools/call"},
                               {"params", {{"name", "wait_for_messages"}, {"arguments", args}}}}
                    .dump());
    usleep(static_cast<useconds_t>(std::rand() % 1500000));
    spawnOnce(say, "/dev/null");
    double said = nowMs();
    for (;;) {
      nlohmann::json m = nlohmann::json::parse(server.readLine(), nullptr, false);
      if (m.is_discarded() || !m.contains("id")) continue;
      if (m["id"] != id) die("an answer to another request");
      const nlohmann::json& sc = m["result"]["structuredContent"];
      if (!sc.is_object() || sc["messages"].empty()) die("the wait ended without the message");
      cursor = sc["cursor"];
      break;
    }
    lat.push_back(nowMs() - said);
  }
  server.stop();
  std::printf("%.3f %.3f\n", quantile(lat, 0.5), quantile(lat, 0.9));
  return 0;
}

// Lines of the file with the text.
long linesWith(const std::string& path, const char* text) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) die(path);
  long n = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strstr(line, text) != nullptr) ++n;
  }
  std::fclose(f);
  return n;
}

int waitRequests(int waits, int seconds, const std::string& log, const std::vector<std::string>& mcp) {
  Server server;
  startInitialised(server, mcp);
  sendWaits(server, waits);
  usleep(500000);  // the first polls of the waits as they come
  long before = linesWith(log, "/api/bot/inbox");
  usleep(static_cast<useconds_t>(seconds) * 1000000);
  long after = linesWith(log, "/api/bot/inbox");
  kill(server.pid, SIGTERM);
  waitpid(server.pid, nullptr, 0);
  std::printf("%.1f\n", static_cast<double>(after - before) * 60.0 / seconds);
  return 0;
}

int main(int argc, char** argv) {
  const char* usage =
      "usage: bench_mcp_call [--during-waits N] RUNS OUT TOOL ARGUMENTS_JSON MCP_COMMAND... ::: COMMAND...\n"
      "       bench_mcp_call --say-to-wait RUNS MCP_COMMAND... ::: SAY_COMMAND...\n"
      "       bench_mcp_call --wait-requests N SECONDS LOG MCP_COMMAND...\n";
  if (argc > 3 && std::strcmp(argv[1], "--say-to-wait") == 0) {
    char** sep =
        std::find_if(argv + 3, argv + argc, [](const char* a) { return std::strcmp(a, ":::") == 0; });
    if (sep == argv + 3 || sep == argv + argc || sep + 1 == argv + argc || std::atoi(argv[2]) < 1) {
      std::fprintf(stderr, "%s", usage);
      return 2;
    }
    return sayToWait(std::atoi(argv[2]), std::vector<std::string>(argv + 3, sep),
                     std::vector<std::string>(sep + 1, argv + argc));
  }
  if (argc > 5 && std::strcmp(argv[1], "--wait-requests") == 0) {
    return waitRequests(std::atoi(argv[2]), std::atoi(argv[3]), argv[4],
                        std::vector<std::string>(argv + 5, argv + argc));
  }
  int waits = 0;
  if (argc > 2 && std::strcmp(argv[1], "--during-waits") == 0) {
    waits = std::atoi(argv[2]);
    argc -= 2;
    argv += 2;
  }
  if (argc < 8) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  int runs = std::atoi(argv[1]);
  std::string out = argv[2], tool = argv[3];
  nlohmann::json args = nlohmann::json::parse(argv[4], nullptr, false);
  char** sep = std::find_if(argv + 5, argv + argc, [](const char* a) { return std::strcmp(a, ":::") == 0; });
  if (runs < 1 || args.is_discarded() || sep == argv + 5 || sep == argv + argc || sep + 1 == argv + argc) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  std::vector<std::string> mcp(argv + 5, sep), spawned(sep + 1, argv + argc);

  Server server;
  startInitialised(server, mcp);
  nlohmann::json params = {{"name", tool}, {"arguments", args}};
  // One warm-up each: the server's first call loads libcurl and opens the connection.
  server.call("tools/call", params);
  spawnOnce(spawned, out);
  sendWaits(server, waits);

  std::vector<double> wall[2], cpu[2], rss;
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < 2; ++k) {
      if ((i + k) % 2 == 0) {
        double cpuBefore = server.cpuMs();
        double start = nowMs();
        server.call("tools/call", params);
        wall[0].push_back(nowMs() - start);
        cpu[0].push_back(server.cpuMs() - cpuBefore);
      } else {
        Sample s = spawnOnce(spawned, out);
        wall[1].push_back(s.wallMs);
        cpu[1].push_back(s.cpuMs);
        rss.push_back(s.rssKiB);
      }
    }
  }
  double serverKiB = server.peakKiB();
  server.stop();
  std::printf("%.3f %.3f %.3f %.3f %.0f %.0f\n", median(wall[0]), median(wall[1]), median(cpu[0]),
              median(cpu[1]), serverKiB, median(rss));
  return 0;
}
