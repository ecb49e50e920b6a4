#include "cli/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "os/console.h"
#include "text/utf8.h"

namespace cli {

namespace {

constexpr std::string_view ReplacementUtf8 = "\xEF\xBF\xBD";

// The first write error on standard output, for finishOutput; stdio's error flag keeps no errno.
int stdoutError = 0;

// A reader that has gone away ends us the way a write into its closed pipe ends any filter: by
// SIGPIPE, or, when we were started with SIGPIPE ignored, with the write error and status 1.
[[noreturn]] void endByBrokenPipe() {
  if (!os::brokenPipeEndsProcess()) failf("写不出结果：%s", std::strerror(EPIPE));
  os::endAsBrokenPipe();
  std::_Exit(1);  // still here only if SIGPIPE cannot end us
}

// Flushes standard output; the errno of the first failure, or 0.
int flushError() {
  int e = os::flushOut();
  if (e == 0) e = stdoutError;
  if (e == 0 && std::ferror(stdout) != 0) e = EIO;
  return e;
}

// The text printf would write for fmt and ap.
__attribute__((format(printf, 1, 0))) std::string formatted(const char* fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string s;
  if (n > 0) {
    s.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(s.data(), s.size(), fmt, again);
    s.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  return s;
}

// The embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069): a stranger's name
// holding one would turn round how the rest of the line reads.
bool isBidiControl(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

}  // namespace

void failf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = "✗ " + formatted(fmt, ap) + "\n";
  va_end(ap);
  static_cast<void>(os::writeStd(os::StdStream::Err, line));
  std::fflush(stdout);
  std::exit(1);
}

void errf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = formatted(fmt, ap);
  va_end(ap);
  static_cast<void>(os::writeStd(os::StdStream::Err, s));
}

void out(std::string_view s) {
  if (s.empty()) return;
  errno = 0;
  if (!os::writeStd(os::StdStream::Out, s) && stdoutError == 0) stdoutError = errno != 0 ? errno : EIO;
}

void emitJSON(const json::Value& v) {
  // Written in chunks: a large answer is never held twice, as a value and as its text.
  errno = 0;
  auto write = [](std::string_view chunk) { return os::writeStd(os::StdStream::Out, chunk); };
  if (!json::writeIndentedLine(write, v) && stdoutError == 0) stdoutError = errno != 0 ? errno : EIO;
}

int finishOutput() {
  int e = flushError();
  if (e == 0) return 0;
  if (e == EPIPE) endByBrokenPipe();
  errf("✗ 写不出结果：%s\n", std::strerror(e));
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
  if (!os::waitWatchingStdout(ns)) endByBrokenPipe();
}

const std::atomic<bool>* outputGoneFlag() {
  static std::atomic<bool> gone{false};
  static std::once_flag started;
  std::call_once(started, [] {
    // Detached: it only waits, and the end of the process ends it wherever it is.
    std::thread([] {
      constexpr std::int64_t Hour = 3600LL * 1000000000LL;
      while (os::waitWatchingStdout(Hour)) {
      }
      gone.store(true);
    }).detach();
  });
  return &gone;
}

void endIfOutputGone() {
  if (outputGoneFlag()->load()) endByBrokenPipe();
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
