// Runs two commands (or pipelines) alternately, side by side on the same machine state, and prints
// the medians of their wall time, CPU time (user + system) and peak resident memory.
// Usage: bench_alternate RUNS OUT_A OUT_B STAGE... ::: STAGE...
//   a side is one or more stages separated by "|" (the previous stage's standard output feeds the
//   next's standard input) or "2|" (its standard error does; its standard output is discarded).
//   The last stage's standard output goes to OUT_A or OUT_B (rewritten every run), so that the two
//   outputs can be compared. Prints: wallA wallB cpuA cpuB rssA rssB (ms, ms, ms, ms, KiB, KiB).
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
#include <string>
#include <vector>

namespace {

struct Stage {
  std::vector<std::string> argv;
  bool errToNext = false;  // feeds the next stage through standard error instead of standard output
};

struct Sample {
  double wallMs = 0, cpuMs = 0, rssKiB = 0;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_alternate: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double msOf(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

double nowMs() {
  timespec t{};
  if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) die("clock_gettime");
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs one side once; the whole pipeline's wall time, summed CPU and summed peak memory.
Sample runOnce(const std::vector<Stage>& stages, const std::string& out) {
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) die("/dev/null");
  int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (outFd < 0) die(out);
  double start = nowMs();
  std::vector<pid_t> pids;
  int in = devNull;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    int next[2] = {-1, -1};
    bool last = i + 1 == stages.size();
    if (!last && pipe2(next, O_CLOEXEC) != 0) die("pipe");
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      // A benchmark that is stopped takes its commands with it (watch never ends by itself).
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(126);
      int stdoutFd = last ? outFd : (stages[i].errToNext ? devNull : next[1]);
      int stderrFd = !last && stages[i].errToNext ? next[1] : devNull;
      if (dup2(in, 0) < 0 || dup2(stdoutFd, 1) < 0 || dup2(stderrFd, 2) < 0) _exit(126);
      std::vector<char*> argv;
      for (const std::string& a : stages[i].argv) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    pids.push_back(pid);
    if (in != devNull && close(in) != 0) die("close");
    if (!last) {
      if (close(next[1]) != 0) die("close");
      in = next[0];
    }
  }
  Sample s;
  for (pid_t pid : pids) {
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0) {
      if (errno != EINTR) die("wait4");
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) >= 126) {
      errno = 0;
      die("cannot run " + stages.front().argv.front());
    }
    s.cpuMs += msOf(ru.ru_utime) + msOf(ru.ru_stime);
    s.rssKiB += static_cast<double>(ru.ru_maxrss);
  }
  s.wallMs = nowMs() - start;
  if (close(outFd) != 0 || close(devNull) != 0) die("close");
  return s;
}

std::vector<Stage> parseSide(char** first, char** last) {
  std::vector<Stage> stages(1);
  for (char** a = first; a != last; ++a) {
    std::string t = *a;
    if (t == "|" || t == "2|") {
      stages.back().errToNext = t == "2|";
      stages.emplace_back();
    } else {
      stages.back().argv.push_back(t);
    }
  }
  for (const Stage& s : stages) {
    if (s.argv.empty()) {
      std::fprintf(stderr, "bench_alternate: an empty stage\n");
      std::exit(2);
    }
  }
  return stages;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: bench_alternate RUNS OUT_A OUT_B STAGE... ::: STAGE...\n");
    return 2;
  }
  int runs = std::atoi(argv[1]);
  char** sep = std::find_if(argv + 4, argv + argc, [](const char* a) { return std::strcmp(a, ":::") == 0; });
  if (runs < 1 || sep == argv + 4 || sep == argv + argc || sep + 1 == argv + argc) {
    std::fprintf(stderr, "usage: bench_alternate RUNS OUT_A OUT_B STAGE... ::: STAGE...\n");
    return 2;
  }
  std::vector<Stage> a = parseSide(argv + 4, sep), b = parseSide(sep + 1, argv + argc);
  // One warm-up run each fills the page cache and the server's caches for both.
  runOnce(a, argv[2]);
  runOnce(b, argv[3]);
  std::vector<double> wall[2], cpu[2], rss[2];
  for (int i = 0; i < runs; ++i) {
    // Alternate which goes first, so that neither always runs just after the other.
    for (int k = 0; k < 2; ++k) {
      int side = (i + k) % 2;
      Sample s = side == 0 ? runOnce(a, argv[2]) : runOnce(b, argv[3]);
      wall[side].push_back(s.wallMs);
      cpu[side].push_back(s.cpuMs);
      rss[side].push_back(s.rssKiB);
    }
  }
  std::printf("%.3f %.3f %.3f %.3f %.0f %.0f\n", median(wall[0]), median(wall[1]), median(cpu[0]),
              median(cpu[1]), median(rss[0]), median(rss[1]));
  return 0;
}
