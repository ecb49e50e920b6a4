#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include "os/env.h"
#include "os/search_path.h"

extern char** environ;

namespace os {

namespace {

// How long a stopped hook has to end before SIGKILL.
constexpr auto StopGrace = std::chrono::seconds(5);

// The stop signals and SIGCHLD, held pending while a hook runs, so that each is taken by
// sigtimedwait when we are ready for it and none is lost between two looks.
class HeldSignals {
 public:
  HeldSignals() {
    sigemptyset(&stops_);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      // A signal we were started with ignored (nohup, a background job) stays ignored.
      struct sigaction now {};
      if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&stops_, sig);
    }
    sigset_t held = stops_;
    sigaddset(&held, SIGCHLD);
    held_ = sigprocmask(SIG_BLOCK, &held, &old_) == 0;
  }
  ~HeldSignals() {
    if (held_) static_cast<void>(sigprocmask(SIG_SETMASK, &old_, nullptr));
  }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  // Whether the signals are held: without that, only a plain wait for the child is left.
  bool held() const { return held_; }
  // A pending stop signal, taken; 0 when none is pending.
  int takeStop() const { return wait(stops_, 0); }
  // Waits up to ms (for ever when negative) for a stop signal or SIGCHLD; the stop signal, or 0.
  int waitStopOrChild(long ms) const {
    sigset_t both = stops_;
    sigaddset(&both, SIGCHLD);
    int sig = wait(both, ms);
    return sig == SIGCHLD ? 0 : sig;
  }

 private:
  int wait(const sigset_t& set, long ms) const {
    if (!held_) return 0;
    for (;;) {
      timespec t{static_cast<std::time_t>(ms / 1000), (ms % 1000) * 1000000};
      int sig = sigtimedwait(&set, nullptr, ms < 0 ? nullptr : &t);
      if (sig > 0) return sig;
      if (errno != EINTR) return 0;
    }
  }
  sigset_t stops_{};
  sigset_t old_{};
  bool held_ = false;
};

// The spawn attributes and file actions, released on every path out.
struct Spawn {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool haveAttr = false, haveActions = false;
  ~Spawn() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttr) posix_spawnattr_destroy(&attr);
  }
};

void closeFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

std::string errnoText(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

// pipe2 is not everywhere; pipe and FD_CLOEXEC do the same where nothing else forks meanwhile.
bool pipeNoInherit(int fds[2]) {
  if (pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      int e = errno;
      close(fds[0]);
      close(fds[1]);
      errno = e;
      return false;
    }
  }
  return true;
}

// Starts sh -c command with stdin from inFd and stdout on our stderr, in a process group of its own
// so that a stop signal reaches whatever it started. The child gets the default SIGPIPE back (we
// may have been started with it ignored) and an empty signal mask.
bool start(const std::string& command, int inFd, pid_t* pid, std::string* err) {
  Spawn sp;
  int rc = posix_spawnattr_init(&sp.attr);
  if (rc != 0) {
    *err = errnoText("posix_spawnattr_init", rc);
    return false;
  }
  sp.haveAttr = true;
  rc = posix_spawn_file_actions_init(&sp.actions);
  if (rc != 0) {
    *err = errnoText("posix_spawn_file_actions_init", rc);
    return false;
  }
  sp.haveActions = true;
  sigset_t def;
  sigset_t mask;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&mask);
  rc = posix_spawnattr_setsigdefault(&sp.attr, &def);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&sp.attr, &mask);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &sp.attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP));
  }
  if (rc == 0) rc = posix_spawnattr_setpgroup(&sp.attr, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&sp.actions, inFd, STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&sp.actions, STDERR_FILENO, STDOUT_FILENO);
  if (rc != 0) {
    *err = errnoText("posix_spawn", rc);
    return false;
  }
  std::string sh = findShell();
  if (sh.empty()) {
    *err = "exec: \"sh\": executable file not found in $PATH";
    return false;
  }
  std::string c = "-c";
  char* argv[] = {const_cast<char*>("sh"), c.data(), const_cast<char*>(command.c_str()), nullptr};
  rc = posix_spawn(pid, sh.c_str(), &sp.actions, &sp.attr, argv, environ);
  if (rc != 0) {
    *err = errnoText("fork/exec sh", rc);
    return false;
  }
  return true;
}

// Feeds line to the pipe while the child runs. Stops at the end of the line, when the child has
// closed its end (EPIPE), when it has exited, or at a stop signal (*stop); never blocks on a child
// that does not read. Returns the child's wait status and sets *reaped when it exited meanwhile.
int feed(int fd, const std::string& line, pid_t pid, const HeldSignals& held, bool* reaped, int* stop) {
  std::size_t off = 0;
  int status = 0;
  while (off < line.size()) {
    *stop = held.takeStop();
    if (*stop != 0) break;
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      ssize_t w = write(fd, line.data() + off, line.size() - off);
      if (w > 0) {
        off += static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) break;  // EPIPE: the hook stopped reading
    }
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      *reaped = true;
      break;
    }
    if (r < 0 && errno != EINTR) break;
  }
  return status;
}

// Waits for the child until it ends (*reaped) or a stop signal comes (*stop); its wait status.
int waitChild(pid_t pid, const HeldSignals& held, bool* reaped, int* stop, std::string* err) {
  int status = 0;
  while (!*reaped && *stop == 0) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      *reaped = true;
      break;
    }
    if (r < 0 && errno != EINTR) {
      *err = errnoText("wait", errno);
      break;
    }
    if (!held.held()) {
      r = waitpid(pid, &status, 0);
      *reaped = r == pid;
      continue;
    }
    *stop = held.waitStopOrChild(-1);
  }
  return status;
}

// Hands sig to the hook's process group (its id is pid) unless the hook has been reaped, gives the
// hook up to 5 s to end, then kills its whole group; the hook's shell is reaped either way.
void stopHook(pid_t pid, int sig, bool reaped, const HeldSignals& held) {
  if (reaped) return;  // it has ended already: there is nothing left to stop
  static_cast<void>(kill(-pid, sig));
  auto deadline = std::chrono::steady_clock::now() + StopGrace;
  while (!reaped) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (held.held()) {
      static_cast<void>(held.waitStopOrChild(left.count()));  // SIGCHLD tells of its end
    } else {
      timespec step{0, 20000000};
      static_cast<void>(nanosleep(&step, nullptr));
    }
  }
  static_cast<void>(kill(-pid, SIGKILL));
  while (!reaped) {
    int status = 0;
    pid_t r = waitpid(pid, &status, 0);
    reaped = r == pid || (r < 0 && errno != EINTR);
  }
}

std::string signalText(int sig) {
  const char* d = strsignal(sig);
  std::string s = d != nullptr ? d : "signal " + std::to_string(sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::string findShell() {
  std::string path;
  // execvp's search without PATH.
  if (!getEnv("PATH", &path)) path = "/bin:/usr/bin";
  return findOnSearchPath("sh", path, "", PathRules::Posix, [](const std::string& candidate) {
    struct stat st {};
    return stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0;
  });
}

bool runHook(const std::string& command, const std::string& line, std::string* err, int* stoppedBy) {
  *stoppedBy = 0;
  err->clear();
  HeldSignals held;
  int fds[2];
  if (!pipeNoInherit(fds)) {
    *err = errnoText("pipe", errno);
    return false;
  }
  int rd = fds[0];
  int wr = fds[1];
  pid_t pid = 0;
  bool ok = start(command, rd, &pid, err);
  closeFd(&rd);
  if (!ok) {
    closeFd(&wr);
    return false;
  }
  // Writing to a hook that has gone must give EPIPE, not end us, whoever calls this.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  bool restore = sigaction(SIGPIPE, &ignore, &old) == 0;
  int flags = fcntl(wr, F_GETFL);
  if (flags >= 0) (void)fcntl(wr, F_SETFL, flags | O_NONBLOCK);  // without it, poll still guards
  bool reaped = false;
  int stop = 0;
  int status = feed(wr, line, pid, held, &reaped, &stop);
  closeFd(&wr);
  if (restore) (void)sigaction(SIGPIPE, &old, nullptr);
  if (stop == 0) status = reaped ? status : waitChild(pid, held, &reaped, &stop, err);
  // A stop signal that came as the hook ended still stops watch before the cursor moves.
  if (stop == 0) stop = held.takeStop();
  if (stop != 0) {
    stopHook(pid, stop, reaped, held);
    *stoppedBy = stop;
    err->clear();
    return false;
  }
  if (!reaped) return false;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return true;
    *err = "exit status " + std::to_string(WEXITSTATUS(status));
    return false;
  }
  if (WIFSIGNALED(status)) {
    *err = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) *err += " (core dumped)";
    return false;
  }
  *err = "wait status " + std::to_string(status);
  return false;
}

}  // namespace os
