#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "support/bounds.h"

namespace support {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

void closeFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string sysError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The program as execve needs it: a path containing a slash is used as is, otherwise PATH is searched.
std::string resolveProgram(const std::string& program, const std::map<std::string, std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  auto it = env.find("PATH");
  std::string path = it != env.end() ? it->second : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;
}

// Everything after fork in the child uses only async-signal-safe calls.
[[noreturn]] void childExec(const char* path, char* const* argv, char* const* envp, int in, int out, int err,
                            const char* cwd) {
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if ((in >= 0 && dup2(in, 0) < 0) || (out >= 0 && dup2(out, 1) < 0) || (err >= 0 && dup2(err, 2) < 0))
    _exit(126);
  if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
  if (envp != nullptr)
    execve(path, argv, envp);
  else
    execv(path, argv);
  const char msg[] = "harness: exec failed\n";
  ssize_t ignored = ::write(2, msg, sizeof msg - 1);
  (void)ignored;
  _exit(127);
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads what is available from *fd into *to; closes it at end of file or on an error.
void drain(int* fd, std::string* to) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n > 0) {
      to->append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    closeFd(fd);
    return;
  }
}

// The descriptors of one run, each owned here exactly once and closed by close().
struct Fds {
  int childIn = -1;  // the child's standard input: a pipe's read end, the terminal's other side, or /dev/null
  int feed = -1;     // our end of the input pipe
  int pty = -1;      // the pseudo-terminal's master side, held open until the run ends
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};

  ~Fds() { close(); }
  void close() {
    for (int* fd : {&childIn, &feed, &pty, &out[0], &out[1], &err[0], &err[1]}) closeFd(fd);
  }
  // After the fork: the child's ends are the child's alone.
  void closeChildEnds() {
    closeFd(&childIn);
    closeFd(&out[1]);
    closeFd(&err[1]);
  }
};

// Opens the child's standard input of this kind into fds; false and *err when that fails.
bool openChildInput(Stdin in, Fds* fds, std::string* err) {
  switch (in) {
    case Stdin::Pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        *err = sysError("pipe");
        return false;
      }
      fds->childIn = p[0];
      fds->feed = p[1];
      return true;
    }
    case Stdin::Pty: {
      fds->pty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fds->pty < 0) {
        *err = sysError("posix_openpt");
        return false;
      }
      if (::grantpt(fds->pty) != 0 || ::unlockpt(fds->pty) != 0) {
        *err = sysError("grantpt/unlockpt");
        return false;
      }
      const char* other = ::ptsname(fds->pty);
      if (other == nullptr) {
        *err = sysError("ptsname");
        return false;
      }
      fds->childIn = ::open(other, O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fds->childIn < 0) {
        *err = sysError(other);
        return false;
      }
      return true;
    }
    case Stdin::DevNull:
      break;
  }
  fds->childIn = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fds->childIn < 0) {
    *err = sysError("/dev/null");
    return false;
  }
  return true;
}

// Opens every descriptor of a run; false and *err when one cannot be had.
bool openFds(const Run& run, Fds* fds, std::string* err) {
  if (::pipe2(fds->out, O_CLOEXEC) != 0 || ::pipe2(fds->err, O_CLOEXEC) != 0) {
    *err = sysError("pipe");
    return false;
  }
  return openChildInput(run.in, fds, err);
}

// Feeds the input and collects both outputs until the child has ended and its pipes are closed,
// or the run's time is up (then r->timedOut). Returns whether the child was reaped, with *st.
bool pump(int pid, const Run& run, Fds* fds, Result* r, int* st) {
  if (!setNonBlocking(fds->out[0]) || !setNonBlocking(fds->err[0]) ||
      (fds->feed >= 0 && !setNonBlocking(fds->feed))) {
    ADD_FAILURE() << sysError("harness: fcntl");
  }
  int& outFd = fds->out[0];
  int& errFd = fds->err[0];
  int& inFd = fds->feed;
  std::size_t written = 0;
  if (inFd >= 0 && run.input.empty()) closeFd(&inFd);

  auto deadline = Clock::now() + scaled(run.timeout);
  bool reaped = false;
  Clock::time_point graceEnd{};
  while (outFd >= 0 || errFd >= 0 || !reaped) {
    auto now = Clock::now();
    if (now >= deadline) {
      r->timedOut = true;
      break;
    }
    if (reaped && now >= graceEnd) break;  // a leftover grandchild holds the pipes
    pollfd p[3];
    nfds_t n = 0;
    if (outFd >= 0) p[n++] = pollfd{outFd, POLLIN, 0};
    if (errFd >= 0) p[n++] = pollfd{errFd, POLLIN, 0};
    if (inFd >= 0) p[n++] = pollfd{inFd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<milliseconds>(deadline - now).count();
    int wait = static_cast<int>(std::min<long long>(left, reaped ? 20 : 10));
    int pr = ::poll(p, n, std::max(wait, 1));
    if (pr < 0 && errno != EINTR) {
      ADD_FAILURE() << sysError("harness: poll");
      break;
    }
    if (outFd >= 0) {
      drain(&outFd, &r->out);
      if (run.stdoutClosedAfterFirstLine && r->out.find('\n') != std::string::npos) closeFd(&outFd);
    }
    if (errFd >= 0) drain(&errFd, &r->err);
    if (inFd >= 0) {
      ssize_t w = ::write(inFd, run.input.data() + written, run.input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == run.input.size()) closeFd(&inFd);
    }
    if (!reaped) {
      pid_t got = ::waitpid(pid, st, WNOHANG);
      if (got == pid) {
        reaped = true;
        graceEnd = Clock::now() + milliseconds(1000);
      }
    }
  }
  return reaped;
}

// Kills what is left of the child's group, reaps the child if pump did not, takes the last output
// and fills in how it ended.
void reap(int pid, bool reaped, int st, const Run& run, Fds* fds, Result* r) {
  ::kill(-pid, SIGKILL);
  if (!reaped) {
    int got = waitBounded(pid, milliseconds(5000));
    if (got >= 0) {
      st = got;
      reaped = true;
    } else {
      ADD_FAILURE() << "harness: process " << pid << " not reaped 5 s after SIGKILL";
    }
  }
  if (fds->out[0] >= 0) drain(&fds->out[0], &r->out);
  if (fds->err[0] >= 0) drain(&fds->err[0], &r->err);
  if (run.stdoutClosedAfterFirstLine) {
    std::size_t nl = r->out.find('\n');
    if (nl != std::string::npos) r->out.resize(nl + 1);
  }
  fds->close();
  if (!reaped) return;
  if (WIFEXITED(st)) {
    r->status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    r->status = -1;
    r->signal = WTERMSIG(st);
  }
}

}  // namespace

void ignoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

int waitBounded(int pid, milliseconds bound) {
  auto deadline = Clock::now() + scaled(bound);
  for (;;) {
    int st = 0;
    pid_t got = ::waitpid(pid, &st, WNOHANG);
    if (got == pid) return st;
    if (got < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return kStillRunning;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

Result runProcess(const std::vector<std::string>& argvIn, const std::map<std::string, std::string>& env,
                  const Run& run, const std::string& cwd) {
  Result r;
  ignoreSigpipe();
  std::vector<std::string> argvS = argvIn;
  std::vector<std::string> envS;
  for (const auto& [k, v] : env) envS.push_back(k + "=" + v);
  std::vector<char*> argv = cStrings(argvS), envp = cStrings(envS);
  std::string path = resolveProgram(argvIn.at(0), env);

  Fds fds;
  std::string err;
  if (!openFds(run, &fds, &err)) {
    r.err = "harness: " + err;
    fds.close();  // before the report, which may itself need a descriptor
    ADD_FAILURE() << r.err;
    return r;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    setsid();
    childExec(path.c_str(), argv.data(), envp.data(), fds.childIn, fds.out[1], fds.err[1],
              cwd.empty() ? nullptr : cwd.c_str());
  }
  fds.closeChildEnds();
  if (pid < 0) {
    r.err = sysError("harness: fork");
    ADD_FAILURE() << r.err;
    return r;
  }
  int st = 0;
  bool reaped = pump(pid, run, &fds, &r, &st);
  reap(pid, reaped, st, run, &fds, &r);
  return r;
}

int spawnWithFirstLine(const std::vector<std::string>& argvIn, int errFd, int* outFd, std::string* line,
                       milliseconds bound, std::string* err) {
  ignoreSigpipe();
  std::vector<std::string> argvS = argvIn;
  std::vector<char*> argv = cStrings(argvS);
  int outP[2] = {-1, -1};
  if (::pipe2(outP, O_CLOEXEC) != 0) {
    *err = sysError("pipe");
    return -1;
  }
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) {
    *err = sysError("/dev/null");
    closeFd(&outP[0]);
    closeFd(&outP[1]);
    return -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    setpgid(0, 0);
    childExec(argv[0], argv.data(), nullptr, devNull, outP[1], errFd, nullptr);
  }
  closeFd(&devNull);
  closeFd(&outP[1]);
  if (pid < 0) {
    *err = sysError("fork");
    closeFd(&outP[0]);
    return -1;
  }
  int fd = outP[0];
  if (!setNonBlocking(fd)) ADD_FAILURE() << sysError("harness: fcntl");
  std::string got;
  auto deadline = Clock::now() + scaled(bound);
  while (fd >= 0 && got.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) < 0 && errno != EINTR) break;
    drain(&fd, &got);
  }
  std::size_t nl = got.find('\n');
  *line = nl == std::string::npos ? got : got.substr(0, nl);
  *outFd = fd;
  return pid;
}

}  // namespace support
