// The hook's child on Windows: sh found through PATH and PATHEXT (Git for Windows' usr\bin has
// one), the message line fed through a pipe by a thread of its own so that a child that never
// reads cannot block us, and every child in one job object that is killed when watch ends. A stop
// (Ctrl-C, Ctrl-Break, the console closed) reaches the hook from the console itself, as it shares
// ours; the hook then gets 5 s before its job is ended, as SIGKILL follows on POSIX.
#include "os/process.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "os/env.h"
#include "os/windows/wide.h"

namespace os {

namespace {

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

bool isFile(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<std::wstring> splitList(const std::wstring& s) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(L';', start);
    if (end == std::wstring::npos) end = s.size();
    std::wstring part = s.substr(start, end - start);
    // A PATH entry may be quoted.
    if (part.size() >= 2 && part.front() == L'"' && part.back() == L'"')
      part = part.substr(1, part.size() - 2);
    if (!part.empty()) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// The first PATH folder holding name with one of PATHEXT's endings; "" when none does.
std::wstring findOnPath(const std::wstring& name) {
  std::wstring exts = widen(env("PATHEXT"));
  if (exts.empty()) exts = L".COM;.EXE;.BAT;.CMD";
  for (const std::wstring& dir : splitList(widen(env("PATH")))) {
    std::wstring base = dir;
    if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
    for (const std::wstring& ext : splitList(exts)) {
      std::wstring candidate = base + name + ext;
      if (isFile(candidate)) return candidate;
    }
  }
  return L"";
}

// One argument quoted so that the child's C runtime reads it back unchanged.
std::wstring quoted(const std::wstring& arg) {
  std::wstring q = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      q.append(backslashes * 2 + 1, L'\\');
    } else {
      q.append(backslashes, L'\\');
    }
    backslashes = 0;
    q += c;
  }
  q.append(backslashes * 2, L'\\');
  q += L'"';
  return q;
}

// The job every hook runs in: closed by the system when this process ends, which kills them.
HANDLE hookJob() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j == nullptr) return j;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits) == 0) {
      CloseHandle(j);
      return static_cast<HANDLE>(nullptr);
    }
    return j;
  }();
  return job;
}

// How long a stopped hook has to end before its job is ended.
constexpr DWORD StopGraceMs = 5000;

// The stop that came while a hook ran (its signal number; 0 for none), and the events that hand it
// from the console's handler thread to the waiting one and back.
volatile LONG stopSignal = 0;
HANDLE stopEvent = nullptr;
HANDLE hookEnded = nullptr;

BOOL WINAPI onStopWhileHooked(DWORD event) {
  LONG sig = event == CTRL_C_EVENT ? 2 : event == CTRL_BREAK_EVENT ? 21 : 15;  // SIGINT, SIGBREAK, SIGTERM
  InterlockedCompareExchange(&stopSignal, sig, 0);
  SetEvent(stopEvent);
  // Closing the console ends the process when this returns: hold it while the hook winds down.
  if (sig == 15) WaitForSingleObject(hookEnded, StopGraceMs + 1000);
  return TRUE;
}

// The stop handler, installed for as long as one hook runs.
class StopWatch {
 public:
  StopWatch() {
    if (stopEvent == nullptr) stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (hookEnded == nullptr) hookEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    stopSignal = 0;
    if (stopEvent != nullptr) ResetEvent(stopEvent);
    if (hookEnded != nullptr) ResetEvent(hookEnded);
    installed_ =
        stopEvent != nullptr && hookEnded != nullptr && SetConsoleCtrlHandler(onStopWhileHooked, TRUE) != 0;
  }
  ~StopWatch() {
    if (hookEnded != nullptr) SetEvent(hookEnded);
    if (installed_) SetConsoleCtrlHandler(onStopWhileHooked, FALSE);
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;
  // Waits for the process, or for a stop first; the stop's signal number, or 0.
  int wait(HANDLE process) const {
    HANDLE both[2] = {process, stopEvent};
    DWORD n = installed_ ? 2 : 1;
    DWORD r = WaitForMultipleObjects(n, both, FALSE, INFINITE);
    return r == WAIT_OBJECT_0 + 1 ? static_cast<int>(stopSignal) : 0;
  }

 private:
  bool installed_ = false;
};

struct Feed {
  HANDLE pipe;
  const std::string* line;
};

// Writes the line and closes the pipe; a child that has gone ends the writing with an error.
DWORD WINAPI feedLine(void* arg) {
  auto* f = static_cast<Feed*>(arg);
  std::size_t done = 0;
  while (done < f->line->size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(f->line->size() - done, 1 << 16));
    if (WriteFile(f->pipe, f->line->data() + done, want, &n, nullptr) == 0) break;
    done += n;
  }
  CloseHandle(f->pipe);
  return 0;
}

// An inheritable copy of one of our standard handles, or nullptr when there is none.
HANDLE inheritable(DWORD which) {
  HANDLE h = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE ||
      DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS) ==
          0) {
    return nullptr;
  }
  return copy;
}

}  // namespace

bool runHook(const std::string& command, const std::string& line, std::string* err, int* stoppedBy) {
  *stoppedBy = 0;
  err->clear();
  StopWatch stops;
  std::wstring sh = findOnPath(L"sh");
  if (sh.empty()) {
    *err = "exec: \"sh\": executable file not found in %PATH%";
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle readEnd, writeEnd, errCopy;
  if (CreatePipe(&readEnd.h, &writeEnd.h, &sa, 0) == 0) {
    *err = "pipe: " + errorText(GetLastError());
    return false;
  }
  // Only the child's end is inherited.
  SetHandleInformation(writeEnd.h, HANDLE_FLAG_INHERIT, 0);
  errCopy.h = inheritable(STD_ERROR_HANDLE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = readEnd.h;
  si.hStdOutput = errCopy.h;
  si.hStdError = errCopy.h;
  std::wstring cmdLine = quoted(sh) + L" -c " + quoted(widen(command));
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(sh.c_str(), cmdLine.data(), nullptr, nullptr, TRUE,
                     CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi) == 0) {
    *err = "fork/exec sh: " + errorText(GetLastError());
    return false;
  }
  Handle process, thread;
  process.h = pi.hProcess;
  thread.h = pi.hThread;
  HANDLE job = hookJob();
  // Without the job the hook still runs; only its outliving us is no longer ruled out.
  if (job != nullptr) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(readEnd.h);
  readEnd.h = nullptr;
  Feed feed{writeEnd.h, &line};
  writeEnd.h = nullptr;  // the feeding thread closes it
  Handle feeder;
  feeder.h = CreateThread(nullptr, 0, feedLine, &feed, 0, nullptr);
  if (feeder.h == nullptr) CloseHandle(feed.pipe);
  int stop = stops.wait(pi.hProcess);
  if (stop != 0 && WaitForSingleObject(pi.hProcess, StopGraceMs) == WAIT_TIMEOUT) {
    if (job != nullptr) TerminateJobObject(job, 128 + 9);
    TerminateProcess(pi.hProcess, 128 + 9);
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  if (feeder.h != nullptr && WaitForSingleObject(feeder.h, 0) == WAIT_TIMEOUT) {
    // A child of the hook still holds the pipe without reading: the line is given up.
    CancelSynchronousIo(feeder.h);
    WaitForSingleObject(feeder.h, INFINITE);
  }
  if (stop != 0) {
    *stoppedBy = stop;
    return false;
  }
  DWORD code = 0;
  if (GetExitCodeProcess(pi.hProcess, &code) == 0) {
    *err = "wait: " + errorText(GetLastError());
    return false;
  }
  if (code == 0) return true;
  *err = "exit status " + std::to_string(code);
  return false;
}

}  // namespace os
