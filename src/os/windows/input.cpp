// The agent mode's input on Windows: a reader thread blocks on standard input and hands its bytes
// over under a lock, so that the console's control events (Ctrl-C, Ctrl-Break, a closed console)
// and a broken output can wake the server at any time, as the stop signals and the wake pipe do on
// POSIX.
#include "os/input.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "os/windows/pipe.h"
#include "os/windows/wide.h"

namespace os {

namespace {

// What the reader has read and not yet handed over. Never destroyed: the reader may still be
// blocked in ReadFile while the process ends.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::string pending;
  bool ended = false;
  bool woken = false;
};

Shared* shared = nullptr;

// Holds back while a megabyte waits, so that a flood is read no faster than it is handled.
constexpr std::size_t MaxPending = std::size_t{1} << 20;

void readLoop(HANDLE in) {
  std::string buf(std::size_t{64} * 1024, '\0');
  for (;;) {
    DWORD n = 0;
    bool ok = ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) != 0;
    std::unique_lock<std::mutex> lock(shared->mu);
    if (!ok || n == 0) {
      shared->ended = true;
      shared->cv.notify_all();
      return;
    }
    shared->pending.append(buf.data(), n);
    shared->cv.notify_all();
    shared->cv.wait(lock, [] { return shared->pending.size() < MaxPending || shared->woken; });
  }
}

BOOL WINAPI onControl(DWORD event) {
  wakeInput();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process when this returns: give the server its time to close.
    Sleep(2000);
  }
  return TRUE;
}

}  // namespace

bool openInput(std::string* err) {
  shared = new Shared;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (SetConsoleCtrlHandler(onControl, TRUE) == 0) {
    *err = "SetConsoleCtrlHandler: " + errorText(GetLastError());
    return false;
  }
  if (in == nullptr || in == INVALID_HANDLE_VALUE) {
    shared->ended = true;
    return true;
  }
  std::thread(readLoop, in).detach();
  return true;
}

InputEvent readInput(char* buf, std::size_t cap, std::size_t* n) {
  std::unique_lock<std::mutex> lock(shared->mu);
  auto ready = [] { return shared->woken || !shared->pending.empty() || shared->ended; };
  while (!shared->cv.wait_for(lock, std::chrono::milliseconds(500), ready)) {
    if (pipeReader(GetStdHandle(STD_OUTPUT_HANDLE)) == PipeReader::Gone) return InputEvent::OutputGone;
  }
  if (shared->woken) return InputEvent::Woken;
  if (shared->pending.empty()) return InputEvent::End;
  *n = std::min(cap, shared->pending.size());
  std::memcpy(buf, shared->pending.data(), *n);
  shared->pending.erase(0, *n);
  shared->cv.notify_all();
  return InputEvent::Data;
}

void wakeInput() {
  if (shared == nullptr) return;
  std::lock_guard<std::mutex> lock(shared->mu);
  shared->woken = true;
  shared->cv.notify_all();
}

}  // namespace os
