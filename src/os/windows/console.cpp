// The standard streams on Windows: binary mode everywhere (a line ends with LF, never CR LF), a
// console written through its wide API (and left in UTF-8 for a hook's bytes), arguments from the wide
// command line, a password typed with echo off through the console mode, and a closed pipe as a failed write
// (there is no SIGPIPE). The console's code pages are put back at every end.
#include "os/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "os/windows/pipe.h"
#include "os/windows/wide.h"

namespace os {

namespace {

HANDLE consoleIn = nullptr;
DWORD modeBefore = 0;
volatile LONG echoIsOff = 0;

void restoreEcho() {
  if (InterlockedExchange(&echoIsOff, 0) != 0) SetConsoleMode(consoleIn, modeBefore);
}

// Ctrl-C or a closed console while a password is typed: echo comes back, then the default ends us.
BOOL WINAPI onControlWhileTyping(DWORD) {
  restoreEcho();
  return FALSE;
}

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// A standard stream that is a console: written at once through WriteConsoleW, never through its
// C stream, so nothing waits in a buffer but the start of a sequence cut short.
struct ConsoleStream {
  HANDLE handle = nullptr;  // null: not a console
  Widener widener;
  std::mutex mutex;
};

ConsoleStream consoleOut;
ConsoleStream consoleErr;

// The most UTF-16 units one WriteConsoleW is given: older consoles refuse a larger buffer.
constexpr std::size_t WideWriteMax = 8192;

bool writeConsole(HANDLE h, std::wstring_view w) {
  while (!w.empty()) {
    std::size_t n = std::min(w.size(), WideWriteMax);
    if (n < w.size() && IS_HIGH_SURROGATE(w[n - 1])) --n;  // a surrogate pair stays in one write
    DWORD written = 0;
    if (WriteConsoleW(h, w.data(), static_cast<DWORD>(n), &written, nullptr) == 0 || written == 0) {
      errno = EIO;
      return false;
    }
    w.remove_prefix(std::min<std::size_t>(written, n));
  }
  return true;
}

// Shows what a console stream still holds. At the end of the process it waits for no other
// thread: one that is writing keeps its bytes.
void showHeld(ConsoleStream* c) {
  if (c->handle == nullptr) return;
  std::unique_lock<std::mutex> lock(c->mutex, std::try_to_lock);
  if (lock.owns_lock()) static_cast<void>(writeConsole(c->handle, c->widener.rest()));
}

void showAllHeld() {
  showHeld(&consoleOut);
  showHeld(&consoleErr);
}

// The console's code pages as we found them (0: no console). A hook may change them too (chcp).
UINT inputCodePageBefore = 0;
UINT outputCodePageBefore = 0;

void restoreCodePages() {
  if (outputCodePageBefore != 0 && GetConsoleOutputCP() != outputCodePageBefore) {
    SetConsoleOutputCP(outputCodePageBefore);
  }
  if (inputCodePageBefore != 0 && GetConsoleCP() != inputCodePageBefore) SetConsoleCP(inputCodePageBefore);
}

void restoreConsole() {
  showAllHeld();
  restoreCodePages();
}

// Ctrl-C, Ctrl-Break or a closed console that no later handler takes: the code pages go back, then
// the system's default handler ends the process.
BOOL WINAPI onControlRestoring(DWORD) {
  restoreCodePages();
  return FALSE;
}

// errno for a write that failed just now: a pipe whose reader has gone is EPIPE, as on POSIX.
void mapPipeError() {
  if (isBrokenPipe(GetLastError())) errno = EPIPE;
}

}  // namespace

void setUpStreams() {
  static_cast<void>(_setmode(_fileno(stdin), _O_BINARY));
  static_cast<void>(_setmode(_fileno(stdout), _O_BINARY));
  static_cast<void>(_setmode(_fileno(stderr), _O_BINARY));
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (isConsole(out)) consoleOut.handle = out;
  if (isConsole(err)) consoleErr.handle = err;
  // Our own text goes in UTF-16; the UTF-8 code page is for the bytes a hook writes to it.
  inputCodePageBefore = GetConsoleCP();
  outputCodePageBefore = GetConsoleOutputCP();
  if (inputCodePageBefore != 0 || outputCodePageBefore != 0) {
    SetConsoleCtrlHandler(onControlRestoring, TRUE);
    static_cast<void>(std::atexit(restoreConsole));
  }
  if (consoleOut.handle != nullptr || consoleErr.handle != nullptr) SetConsoleOutputCP(CP_UTF8);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

bool writeStd(StdStream to, std::string_view s) {
  ConsoleStream& c = to == StdStream::Out ? consoleOut : consoleErr;
  if (c.handle == nullptr) {
    std::FILE* f = to == StdStream::Out ? stdout : stderr;
    if (std::fwrite(s.data(), 1, s.size(), f) == s.size()) return true;
    mapPipeError();
    return false;
  }
  std::lock_guard<std::mutex> lock(c.mutex);
  return writeConsole(c.handle, c.widener.take(s));
}

int flushOut() {
  errno = 0;
  if (std::fflush(stdout) == 0) return 0;
  mapPipeError();
  return errno != 0 ? errno : EIO;
}

void flushStd() {
  std::fflush(stdout);
  std::fflush(stderr);
  showAllHeld();
}

std::vector<std::string> arguments(int argc, char** argv) {
  // Split here rather than by CommandLineToArgvW: shell32 would cost every run its loading.
  const wchar_t* line = GetCommandLineW();
  if (line == nullptr) return std::vector<std::string>(argv, argv + argc);
  return splitCommandLine(line);
}

bool stdinIsTerminal() { return isConsole(GetStdHandle(STD_INPUT_HANDLE)); }

bool stdinIsCharDevice() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
  DWORD type = GetFileType(h);
  // The console and the NUL device are both character devices.
  return type == FILE_TYPE_CHAR || (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR);
}

InputEncoding stdinEncoding() {
  InputEncoding e;
  e.checked = true;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  bool piped = in != nullptr && in != INVALID_HANDLE_VALUE && GetFileType(in) == FILE_TYPE_PIPE;
  // 0 without a console.
  if (piped) e.codePage = GetConsoleCP();
  return e;
}

bool fromCodePage(unsigned cp, std::string_view bytes, std::string* utf8) {
  if (bytes.empty()) {
    utf8->clear();
    return true;
  }
  int len = static_cast<int>(bytes.size());
  int n = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), len, nullptr, 0);
  if (n <= 0) return false;
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), len, w.data(), n) != n) return false;
  *utf8 = narrow(w);
  return true;
}

std::string readInputLine(std::size_t max) {
  std::string line;
  char ch = 0;
  while (line.size() < max) {
    int n = _read(_fileno(stdin), &ch, 1);
    if (n <= 0 || ch == '\n') break;
    line.push_back(ch);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string readTypedLine(const char* prompt, std::size_t max) {
  consoleIn = GetStdHandle(STD_INPUT_HANDLE);
  bool haveConsole = GetConsoleMode(consoleIn, &modeBefore) != 0;
  if (haveConsole) {
    SetConsoleCtrlHandler(onControlWhileTyping, TRUE);
    echoIsOff = 1;
    if (SetConsoleMode(consoleIn,
                       (modeBefore | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) == 0) {
      echoIsOff = 0;
    }
  }
  static_cast<void>(writeStd(StdStream::Err, prompt));
  std::wstring typed;
  if (haveConsole) {
    // The console's own characters, so that any script arrives as UTF-8 whatever the code page.
    wchar_t buf[256];
    while (typed.size() < max) {
      DWORD n = 0;
      if (ReadConsoleW(consoleIn, buf, 256, &n, nullptr) == 0 || n == 0) break;
      typed.append(buf, n);
      if (typed.find(L'\n') != std::wstring::npos) break;
    }
  }
  std::string line = haveConsole ? narrow(typed.substr(0, typed.find(L'\n'))) : readInputLine(max);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max) line.resize(max);
  if (haveConsole) {
    restoreEcho();
    SetConsoleCtrlHandler(onControlWhileTyping, FALSE);
  }
  static_cast<void>(writeStd(StdStream::Err, "\n"));
  return line;
}

bool brokenPipeEndsProcess() { return false; }

void endAsBrokenPipe() {}

void endBySignal(int sig) {
  // Nothing buffered goes out, as after a signal's end on POSIX; the console is still restored.
  restoreConsole();
  std::_Exit(128 + sig);
}

void endAtOnce(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  restoreConsole();
  std::_Exit(status);
}

bool waitWatchingStdout(std::int64_t ns) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::nanoseconds(std::max<std::int64_t>(ns, 0));
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  // Where the pipe cannot be asked (a socket), the next line written finds the reader gone.
  bool ask = pipeReader(out) != PipeReader::Unknown;
  for (;;) {
    if (ask && pipeReader(out) == PipeReader::Gone) return false;
    auto now = Clock::now();
    if (now >= end) return true;
    auto step = ask ? std::min<Clock::duration>(end - now, std::chrono::milliseconds(100)) : end - now;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace os
