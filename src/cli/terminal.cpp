#include "cli/terminal.h"

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "text/utf8.h"

namespace cli {

namespace {

// A line may take at most this many bytes with its line break; a longer one ends the reading.
constexpr std::size_t MaxLine = std::size_t{4} * 1024 * 1024;
constexpr std::size_t Chunk = std::size_t{64} * 1024;

constexpr std::size_t MaxPasswordBytes = 65536;
constexpr std::string_view ReplacementUtf8 = "\xEF\xBF\xBD";

// The first write error on standard output, for finishOutput; stdio's error flag keeps no errno.
int stdoutError = 0;

void appendLine(std::string* out, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  out->append(line);
  out->push_back('\n');
}

// A reader that has gone away ends us the way a write into its closed pipe ends any filter: by
// SIGPIPE, or, when we were started with SIGPIPE ignored, with the write error and status 1.
[[noreturn]] void endByBrokenPipe() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    failf("写不出结果：%s", std::strerror(EPIPE));
  }
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  if (std::signal(SIGPIPE, SIG_DFL) != SIG_ERR && sigprocmask(SIG_UNBLOCK, &pipeOnly, nullptr) == 0) {
    static_cast<void>(raise(SIGPIPE));
  }
  std::_Exit(1);  // still here only if SIGPIPE cannot end us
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

// The terminal's settings while a password is typed without echo, restored by every way out.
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

// Whether standard input is a character device (a terminal, the null device); true when the
// check itself fails, so that nothing waits on input that was never meant to be read.
bool stdinIsCharDevice() {
  struct stat st {};
  return fstat(STDIN_FILENO, &st) != 0 || S_ISCHR(st.st_mode);
}

// Reads one line from fd byte by byte, so nothing after it is taken from the stream.
std::string readLineFrom(int fd) {
  std::string line;
  char ch = 0;
  while (line.size() < MaxPasswordBytes) {
    ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || ch == '\n') break;
    line.push_back(ch);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The line typed on the terminal after the prompt, with echo off while it is typed.
std::string readTypedPassword() {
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
  std::fputs("密码：", stderr);
  std::string line = readLineFrom(STDIN_FILENO);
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

}  // namespace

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

void emitJSON(const client::Value& v) {
  // Written in chunks: a large answer is never held twice, as a value and as its text.
  errno = 0;
  if (!client::writeIndentedLine(stdout, v) && stdoutError == 0) stdoutError = errno != 0 ? errno : EIO;
}

int finishOutput() {
  int e = flushError();
  if (e == 0) return 0;
  if (e == EPIPE) endByBrokenPipe();
  std::fprintf(stderr, "✗ 写不出结果：%s\n", std::strerror(e));
  return 1;
}

void outNow(std::string_view s) {
  out(s);
  int e = flushError();
  if (e == 0) return;
  if (e == EPIPE) endByBrokenPipe();
  failf("写不出结果：%s", std::strerror(e));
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

std::string readStdin() {
  if (stdinIsCharDevice()) return "";
  return readLines(stdin);
}

std::string readPassword() {
  if (isatty(STDIN_FILENO) == 1) return readTypedPassword();
  if (stdinIsCharDevice()) return "";
  return readLineFrom(STDIN_FILENO);
}

std::string readLines(std::FILE* in) {
  std::string gathered;
  std::string line;
  std::string chunk(Chunk, '\0');
  for (;;) {
    std::size_t n = std::fread(chunk.data(), 1, chunk.size(), in);
    // A read error ends the input as its end would.
    if (n == 0) break;
    std::string_view rest(chunk.data(), n);
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::size_t take = nl == std::string_view::npos ? rest.size() : nl;
      if (line.size() + take >= MaxLine) return text::trim(gathered);
      line.append(rest.substr(0, take));
      if (nl == std::string_view::npos) break;
      appendLine(&gathered, line);
      line.clear();
      rest.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) appendLine(&gathered, line);
  return text::trim(gathered);
}

std::string firstNonEmpty(std::initializer_list<std::string_view> items) {
  for (std::string_view s : items) {
    std::string t = text::trim(s);
    if (!t.empty()) return t;
  }
  return "";
}

std::string joinedText(const Args& args, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < args.size(); ++i) {
    if (i > first) out.push_back(' ');
    out += args[i];
  }
  return text::trim(out);
}

const char* botMarker(const client::Value& isBot) { return client::isTrue(isBot) ? " [机器人]" : ""; }

void requireLogin(const std::string& token) {
  if (token.empty()) failf("%s", NotLoggedIn);
}

config::cfg loggedInCfg() {
  config::cfg c = config::loadCfg();
  requireLogin(c.Token);
  return c;
}

client::Value callOrFail(const config::cfg& c, std::string_view method, std::string_view path,
                         const client::Value* body) {
  client::Value answer;
  std::string err;
  // The service's own words may carry controls; the error itself stays exact for other callers.
  if (!c.doRequest(method, path, body, &answer, &err)) failf("%s", shown(err).c_str());
  return answer;
}

}  // namespace cli
