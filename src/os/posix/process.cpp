#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

extern char** environ;

namespace os {

namespace {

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

// Starts sh -c command with stdin from inFd and stdout on our stderr. The child gets the default
// SIGPIPE back (we may have been started with it ignored) and an empty signal mask.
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
    rc = posix_spawnattr_setflags(&sp.attr,
                                  static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&sp.actions, inFd, STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&sp.actions, STDERR_FILENO, STDOUT_FILENO);
  if (rc != 0) {
    *err = errnoText("posix_spawn", rc);
    return false;
  }
  std::string c = "-c";
  char* argv[] = {const_cast<char*>("sh"), c.data(), const_cast<char*>(command.c_str()), nullptr};
  rc = posix_spawnp(pid, "sh", &sp.actions, &sp.attr, argv, environ);
  if (rc == ENOENT) {
    *err = "exec: \"sh\": executable file not found in $PATH";
    return false;
  }
  if (rc != 0) {
    *err = errnoText("fork/exec sh", rc);
    return false;
  }
  return true;
}

// Feeds line to the pipe while the child runs. Stops at the end of the line, when the child has
// closed its end (EPIPE), or when it has exited; never blocks on a child that does not read.
// Returns the child's wait status and sets *reaped when it exited meanwhile.
int feed(int fd, const std::string& line, pid_t pid, bool* reaped) {
  std::size_t off = 0;
  int status = 0;
  while (off < line.size()) {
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

std::string signalText(int sig) {
  const char* d = strsignal(sig);
  std::string s = d != nullptr ? d : "signal " + std::to_string(sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

bool runHook(const std::string& command, const std::string& line, std::string* err) {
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
  int status = feed(wr, line, pid, &reaped);
  closeFd(&wr);
  if (restore) (void)sigaction(SIGPIPE, &old, nullptr);
  while (!reaped) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      *err = errnoText("wait", errno);
      return false;
    }
  }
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
