#include "os/console.h"

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <thread>

namespace os {

namespace {

// The terminal's settings while a line is typed without echo, restored by every way out.
struct termios typedTerminal {};
volatile sig_atomic_t echoIsOff = 0;
constexpr int PromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreEcho() {
  if (echoIsOff == 0) return;
  static_cast<void>(tcsetattr(STDIN_FILENO, TCSAFLUSH, &typedTerminal));
  echoIsOff = 0;
}

void onSignalWhileTyping(int sig) {
  restoreEcho();
  // Nothing is left to do should the line break not come out.
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, "\n", 1);
  // The default action follows as soon as the handler returns and the signal is unblocked.
  static_cast<void>(std::signal(sig, SIG_DFL));
  static_cast<void>(raise(sig));
}

// Whether standard output is a pipe or a socket, whose reader can go away while we wait.
bool stdoutHasReader() {
  struct stat st {};
  return fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

std::int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void sleepFor(std::int64_t ns) {
  if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

}  // namespace

void setUpStreams() { std::setvbuf(stderr, nullptr, _IONBF, 0); }

bool writeStd(StdStream to, std::string_view s) {
  std::FILE* f = to == StdStream::Out ? stdout : stderr;
  return std::fwrite(s.data(), 1, s.size(), f) == s.size();
}

int flushOut() {
  errno = 0;
  if (std::fflush(stdout) == 0) return 0;
  return errno != 0 ? errno : EIO;
}

void flushStd() {
  std::fflush(stdout);
  std::fflush(stderr);
}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool stdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

bool stdinIsCharDevice() {
  struct stat st {};
  return fstat(STDIN_FILENO, &st) != 0 || S_ISCHR(st.st_mode);
}

InputEncoding stdinEncoding() { return InputEncoding{}; }

bool fromCodePage(unsigned, std::string_view, std::string*) { return false; }

std::string readInputLine(std::size_t max) {
  std::string line;
  char ch = 0;
  while (line.size() < max) {
    ssize_t n = ::read(STDIN_FILENO, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || ch == '\n') break;
    line.push_back(ch);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string readTypedLine(const char* prompt, std::size_t max) {
  struct termios before {};
  bool haveTerminal = tcgetattr(STDIN_FILENO, &before) == 0;
  struct sigaction old[std::size(PromptSignals)] = {};
  if (haveTerminal) {
    typedTerminal = before;
    struct sigaction sa {};
    sa.sa_handler = onSignalWhileTyping;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(PromptSignals); ++i) {
      if (sigaction(PromptSignals[i], &sa, &old[i]) != 0) old[i].sa_handler = SIG_DFL;
    }
    struct termios quiet = before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    echoIsOff = 1;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) echoIsOff = 0;
  }
  // The prompt comes once echo is off, so that nothing typed after it is shown or thrown away.
  std::fputs(prompt, stderr);
  std::string line = readInputLine(max);
  if (haveTerminal) {
    restoreEcho();
    for (std::size_t i = 0; i < std::size(PromptSignals); ++i) {
      static_cast<void>(sigaction(PromptSignals[i], &old[i], nullptr));
    }
  }
  // The typed line break was not echoed.
  std::fputs("\n", stderr);
  return line;
}

bool brokenPipeEndsProcess() {
  struct sigaction current {};
  return !(sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN);
}

void endAsBrokenPipe() { endBySignal(SIGPIPE); }

void endBySignal(int sig) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  if (std::signal(sig, SIG_DFL) != SIG_ERR && sigprocmask(SIG_UNBLOCK, &only, nullptr) == 0) {
    static_cast<void>(raise(sig));
  }
  std::_Exit(128 + sig);  // still here only if the signal cannot end us
}

void endAtOnce(int status) {
  flushStd();
  std::_Exit(status);
}

bool waitWatchingStdout(std::int64_t ns) {
  if (!stdoutHasReader()) {
    sleepFor(ns);
    return true;
  }
  const std::int64_t end = monotonicNs() + std::max<std::int64_t>(ns, 0);
  for (;;) {
    std::int64_t left = std::max<std::int64_t>(end - monotonicNs(), 0);
    // Whole milliseconds, rounded up, so that the wait never ends early.
    int ms = static_cast<int>(std::min<std::int64_t>((left + 999999) / 1000000, 1 << 30));
    // No events asked for: only POLLERR (a pipe without reader) and POLLHUP (a socket closed by its
    // peer) can end the wait early.
    pollfd p{STDOUT_FILENO, 0, 0};
    int n = poll(&p, 1, ms);
    if (n > 0 && (p.revents & (POLLERR | POLLHUP)) != 0) return false;
    if (n == 0) {
      if (monotonicNs() >= end) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing to watch after all: the rest of the wait is a plain sleep.
    sleepFor(end - monotonicNs());
    return true;
  }
}

}  // namespace os
