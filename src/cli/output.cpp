#include "cli/output.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "text/utf8.h"

namespace cli {

namespace {

constexpr std::string_view ReplacementUtf8 = "\xEF\xBF\xBD";

// The first write error on standard output, for finishOutput; stdio's error flag keeps no errno.
int stdoutError = 0;

// A reader that has gone away ends us the way a write into its closed pipe ends any filter: by
// SIGPIPE, or, when we were started with SIGPIPE ignored, with the write error and status 1.
[[noreturn]] void endByBrokenPipe() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    failf("写不出结果：%s", std::strerror(EPIPE));
  }
  endBySignal(SIGPIPE);
}

// Flushes standard output; the errno of the first failure, or 0.
int flushError() {
  errno = 0;
  int e = 0;
  if (std::fflush(stdout) != 0) e = errno != 0 ? errno : EIO;
  if (e == 0) e = stdoutError;
  if (e == 0 && std::ferror(stdout) != 0) e = EIO;
  return e;
}

// The embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069): a stranger's name
// holding one would turn round how the rest of the line reads.
bool isBidiControl(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

// Whether standard output is a pipe or a socket, whose reader can go away while we wait.
bool stdoutHasReader() {
  struct stat st {};
  return fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

void sleepFor(std::int64_t ns) {
  if (ns <= 0) return;
  timespec left{static_cast<std::time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (nanosleep(&left, &left) != 0) {
    if (errno != EINTR) return;
  }
}

std::int64_t monotonicNs() {
  timespec t{};
  static_cast<void>(clock_gettime(CLOCK_MONOTONIC, &t));
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

void endBySignal(int sig) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  if (std::signal(sig, SIG_DFL) != SIG_ERR && sigprocmask(SIG_UNBLOCK, &only, nullptr) == 0) {
    static_cast<void>(raise(sig));
  }
  std::_Exit(128 + sig);  // still here only if the signal cannot end us
}

void failf(const char* fmt, ...) {
  std::fputs("✗ ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputs("\n", stderr);
  std::fflush(stdout);
  std::exit(1);
}

void out(std::string_view s) {
  if (s.empty()) return;
  errno = 0;
  if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size() && stdoutError == 0) {
    stdoutError = errno != 0 ? errno : EIO;
  }
}

void emitJSON(const json::Value& v) {
  // Written in chunks: a large answer is never held twice, as a value and as its text.
  errno = 0;
  if (!json::writeIndentedLine(stdout, v) && stdoutError == 0) stdoutError = errno != 0 ? errno : EIO;
}

int finishOutput() {
  int e = flushError();
  if (e == 0) return 0;
  if (e == EPIPE) endByBrokenPipe();
  std::fprintf(stderr, "✗ 写不出结果：%s\n", std::strerror(e));
  return 1;
}

void failOutput(int e) {
  if (e == EPIPE) endByBrokenPipe();
  failf("写不出结果：%s", std::strerror(e));
}

void outNow(std::string_view s) {
  out(s);
  int e = flushError();
  if (e != 0) failOutput(e);
}

void waitWatchingOutput(std::int64_t ns) {
  if (!stdoutHasReader()) {
    sleepFor(ns);
    return;
  }
  const std::int64_t end = monotonicNs() + std::max<std::int64_t>(ns, 0);
  for (;;) {
    std::int64_t left = std::max<std::int64_t>(end - monotonicNs(), 0);
    timespec t{static_cast<std::time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    // No events asked for: only POLLERR (a pipe without reader) and POLLHUP (a socket closed by its
    // peer) can end the wait early.
    pollfd p{STDOUT_FILENO, 0, 0};
    int n = ppoll(&p, 1, &t, nullptr);
    if (n > 0 && (p.revents & (POLLERR | POLLHUP)) != 0) endByBrokenPipe();
    if (n == 0) return;
    if (n < 0 && errno == EINTR) continue;
    // Nothing to watch after all: the rest of the wait is a plain sleep.
    sleepFor(end - monotonicNs());
    return;
  }
}

std::string shown(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      r += "\n  ";
      ++i;
    } else if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
      r.push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x80) {
      r += ReplacementUtf8;  // the other C0 controls and DEL
      ++i;
    } else {
      std::size_t start = i;
      char32_t cp = text::decodeNext(s, &i);
      bool invalidByte = cp == text::Replacement && i - start == 1;
      if ((cp >= 0x80 && cp <= 0x9F) || isBidiControl(cp) || invalidByte) {
        r += ReplacementUtf8;
      } else {
        r.append(s.substr(start, i - start));
      }
    }
  }
  return r;
}

}  // namespace cli
