#include "cli/input.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "text/utf8.h"

namespace cli {

namespace {

// A line may take at most this many bytes with its line break; a longer one ends the reading.
constexpr std::size_t MaxLine = std::size_t{4} * 1024 * 1024;
constexpr std::size_t Chunk = std::size_t{64} * 1024;

constexpr std::size_t MaxPasswordBytes = 65536;

void appendLine(std::string* out, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  out->append(line);
  out->push_back('\n');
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

}  // namespace cli
