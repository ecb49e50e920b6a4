/*
 * Runs child processes for end-to-end tests and collects their output. runProcess forks a child
 * whose stdin is a pipe, a pty or /dev/null and whose stdout and stderr are pipes. It then loops
 * on poll to drain output, feed input and reap the child until the pipes close and the child has
 * exited, or the timeout passes. Afterwards it kills the child's whole process group.
 * spawnWithFirstLine starts a child in its own group and returns once the first stdout line
 * arrives, leaving the pipe and pid with the caller; waitBounded polls waitpid until a deadline.
 */
#include "e2e/process.h"

#include <fcntl.h>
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

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Setting the descriptor to -1 makes repeated closes harmless, and the loops below treat fd >= 0
// as "still open".
void closeFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The program as execve needs it: a path containing a slash is used as is, otherwise PATH is searched.
std::string resolveProgram(const std::string& program, const std::map<std::string, std::string>& env) {
  // An empty PATH entry means the current directory: PATH "/a::/b" tries "/a/x", "./x", "/b/x". If
  // no candidate is executable the name is returned unchanged, and exec then fails with status
  // 127.
  if (program.find('/') != std::string::npos) return program;
  auto it = env.find("PATH");
  std::string path = it != env.end() ? it->second : "/usr/bin:/bin";
  std::size_t start = 0;
  // Using <= rather than < lets a trailing colon yield a final empty entry: for "/a:" the loop
  // reaches start == 3 == size and tries "./x".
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
  // Ignored dispositions and the signal mask survive exec, so the SIG_IGN set by ignoreSigpipe in
  // the parent must be undone here.
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (in >= 0) dup2(in, 0);
  if (out >= 0) dup2(out, 1);
  if (err >= 0) dup2(err, 2);
  // Status 126 marks a failed chdir and 127 a failed exec, so the two can be told apart in the
  // result.
  if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
  if (envp != nullptr) execve(path, argv, envp);
  else execv(path, argv);
  const char msg[] = "harness: exec failed\n";
  ssize_t ignored = ::write(2, msg, sizeof msg - 1);
  (void)ignored;
  _exit(127);
}

// The pointers refer into v's strings, so v must outlive the result and stay unmodified; the
// trailing nullptr ends the list as exec requires.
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
    // EAGAIN means nothing more is readable for now and keeps the descriptor open; only a read of
    // 0 bytes or a real error closes it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    closeFd(fd);
    return;
  }
}

void fillResult(int st, Result* r) {
  if (WIFEXITED(st)) {
    r->status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    r->status = -1;
    r->signal = WTERMSIG(st);
  }
}

}  // namespace

void ignoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

// Returns the raw wait status, -1 on a waitpid error other than EINTR, or kStillRunning at the
// deadline; it checks every 5 ms.
int waitBounded(int pid, std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  for (;;) {
    int st = 0;
    pid_t got = ::waitpid(pid, &st, WNOHANG);
    if (got == pid) return st;
    if (got < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return kStillRunning;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

  int outP[2] = {-1, -1}, errP[2] = {-1, -1}, inP[2] = {-1, -1};
  int childIn = -1, ptyMaster = -1;
  if (::pipe2(outP, O_CLOEXEC) != 0 || ::pipe2(errP, O_CLOEXEC) != 0) {
    r.err = std::string("harness: pipe: ") + std::strerror(errno);
    return r;
  }
  if (run.in == Stdin::Pipe) {
    if (::pipe2(inP, O_CLOEXEC) != 0) return r;
    childIn = inP[0];
  } else if (run.in == Stdin::Pty) {
    ptyMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ptyMaster < 0 || ::grantpt(ptyMaster) != 0 || ::unlockpt(ptyMaster) != 0) return r;
    const char* slave = ::ptsname(ptyMaster);
    if (slave == nullptr) return r;
    childIn = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
  } else {
    childIn = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // The new session makes pid a process-group id, so the final kill(-pid, SIGKILL) also reaches
    // any descendants.
    setsid();
    childExec(path.c_str(), argv.data(), envp.data(), childIn, outP[1], errP[1], cwd.empty() ? nullptr : cwd.c_str());
  }
  // The parent closes the child's ends, so the read ends see end of file once the child and its
  // descendants exit.
  if (run.in != Stdin::Pipe) closeFd(&childIn);
  closeFd(&inP[0]);
  closeFd(&outP[1]);
  closeFd(&errP[1]);
  if (pid < 0) {
    closeFd(&outP[0]);
    closeFd(&errP[0]);
    closeFd(&inP[1]);
    closeFd(&ptyMaster);
    r.err = std::string("harness: fork: ") + std::strerror(errno);
    return r;
  }
  int outFd = outP[0], errFd = errP[0], inFd = inP[1];
  setNonBlocking(outFd);
  setNonBlocking(errFd);
  if (inFd >= 0) setNonBlocking(inFd);
  std::size_t written = 0;
  // With no input, stdin is closed at once so the child reads end of file.
  if (inFd >= 0 && run.input.empty()) closeFd(&inFd);

  auto deadline = Clock::now() + run.timeout;
  bool reaped = false;
  int st = 0;
  Clock::time_point graceEnd{};
  while (outFd >= 0 || errFd >= 0 || !reaped) {
    auto now = Clock::now();
    if (now >= deadline) {
      r.timedOut = true;
      break;
    }
    // After reaping, the loop waits at most one more second for the pipes to close.
    if (reaped && now >= graceEnd) break;  // a leftover grandchild holds the pipes
    pollfd fds[3];
    nfds_t n = 0;
    if (outFd >= 0) fds[n++] = pollfd{outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = pollfd{errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = pollfd{inFd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // The poll lasts 10 ms while the child runs and 20 ms after; the floor of 1 ms keeps a
    // sub-millisecond remainder from turning into a spinning zero-timeout poll.
    int wait = static_cast<int>(std::min<long long>(left, reaped ? 20 : 10));
    int pr = ::poll(fds, n, std::max(wait, 1));
    if (pr < 0 && errno != EINTR) break;
    if (outFd >= 0) {
      drain(&outFd, &r.out);
      std::size_t nl = r.out.find('\n');
      // Output "a\nb\n" becomes "a\n". Closing the read end makes further writes by the child fail
      // with EPIPE or SIGPIPE.
      if (run.stdoutClosedAfterFirstLine && nl != std::string::npos) {
        r.out.resize(nl + 1);
        closeFd(&outFd);
      }
    }
    if (errFd >= 0) drain(&errFd, &r.err);
    if (inFd >= 0) {
      ssize_t w = ::write(inFd, run.input.data() + written, run.input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // The descriptor closes on a hard error or once all input is written; partial writes advance
      // `written`.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == run.input.size()) closeFd(&inFd);
    }
    if (!reaped) {
      pid_t got = ::waitpid(pid, &st, WNOHANG);
      if (got == pid) {
        reaped = true;
        graceEnd = Clock::now() + std::chrono::milliseconds(1000);
      }
    }
  }
  ::kill(-pid, SIGKILL);
  if (!reaped) {
    // A child still running at the timeout has just been killed, so this waits up to five seconds
    // for it.
    int got = waitBounded(pid, std::chrono::milliseconds(5000));
    if (got >= 0) st = got;
  }
  if (outFd >= 0) drain(&outFd, &r.out);
  if (errFd >= 0) drain(&errFd, &r.err);
  // The drains just above may have appended past the first line, so the output is trimmed again.
  if (run.stdoutClosedAfterFirstLine) {
    std::size_t nl = r.out.find('\n');
    if (nl != std::string::npos) r.out.resize(nl + 1);
  }
  closeFd(&outFd);
  closeFd(&errFd);
  closeFd(&inFd);
  closeFd(&childIn);
  closeFd(&ptyMaster);
  fillResult(st, &r);
  return r;
}

int spawnWithFirstLine(const std::vector<std::string>& argvIn, int errFd, int* outFd, std::string* line,
                       std::chrono::milliseconds bound) {
  ignoreSigpipe();
  std::vector<std::string> argvS = argvIn;
  std::vector<char*> argv = cStrings(argvS);
  int outP[2] = {-1, -1};
  if (::pipe2(outP, O_CLOEXEC) != 0) return -1;
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    // A new process group, without a new session, lets the caller signal -pid to reach the child's
    // descendants.
    setpgid(0, 0);
    childExec(argv[0], argv.data(), nullptr, devNull, outP[1], errFd, nullptr);
  }
  closeFd(&devNull);
  closeFd(&outP[1]);
  if (pid < 0) {
    closeFd(&outP[0]);
    return -1;
  }
  int fd = outP[0];
  setNonBlocking(fd);
  std::string got;
  auto deadline = Clock::now() + bound;
  // Stops on a newline, a closed pipe or the bound. Text after the newline is dropped:
  // "ready\nmore" gives "ready". *outFd may be -1 if the child closed stdout.
  while (fd >= 0 && got.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 20);
    drain(&fd, &got);
  }
  std::size_t nl = got.find('\n');
  *line = nl == std::string::npos ? got : got.substr(0, nl);
  *outFd = fd;
  // The caller must reap pid and close *outFd.
  return pid;
}

}  // namespace e2e
