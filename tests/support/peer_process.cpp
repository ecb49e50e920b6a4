#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "support/bounds.h"
#include "support/process.h"

// The long-running peers of the tests (nginx, tinyproxy, openssl), each logging to a file.
namespace support {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string sysError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string joinArgv(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// Process --------------------------------------------------------------------------------------

Process::~Process() { stop(); }

bool Process::start(const std::vector<std::string>& argv, const std::string& logPath, std::string* err) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *err = sysError("pipe");
    return false;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    *err = sysError("fork");
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (pid == 0) {
    // Should the test process die without stopping us, we go too: no stray nginx on a port.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    // A group of its own, so that a last SIGKILL also reaches the workers nginx forks.
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in >= 0 && out >= 0 && ::dup2(in, 0) >= 0 && ::dup2(out, 1) >= 0 && ::dup2(out, 2) >= 0) {
      ::execvp(args[0], args.data());
    }
    int e = errno;
    ssize_t w = ::write(report[1], &e, sizeof e);
    (void)w;
    ::_exit(127);
  }
  ::close(report[1]);
  int childErr = 0;
  ssize_t n = ::read(report[0], &childErr, sizeof childErr);
  ::close(report[0]);
  pid_ = pid;
  status_ = -1;
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    wait(milliseconds(1000));
    *err = "cannot start " + joinArgv(argv) + ": " + std::strerror(childErr);
    return false;
  }
  return true;
}

bool Process::running() {
  if (pid_ < 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  status_ = (r == pid_ && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  pid_ = -1;
  return false;
}

int Process::wait(milliseconds limit) {
  Clock::time_point end = Clock::now() + scaled(limit);
  while (running()) {
    if (Clock::now() >= end) {
      stop(milliseconds(500));
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return status_;
}

void Process::stop(milliseconds limit) {
  if (!running()) return;
  int pid = pid_;
  if (::kill(pid, SIGTERM) != 0) return;
  Clock::time_point end = Clock::now() + scaled(limit);
  while (running() && Clock::now() < end) std::this_thread::sleep_for(milliseconds(10));
  if (running()) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    if (waitBounded(pid, milliseconds(5000)) < 0)
      ADD_FAILURE() << "process " << pid << " not reaped after SIGKILL";
    pid_ = -1;
  }
}

}  // namespace support
