// The hook's child on Windows: sh.com or sh.exe found through PATH and PATHEXT (Git for Windows'
// usr\bin has one), given only its three standard handles, the message line fed through a pipe by a thread of
// its own so that a child that never reads cannot block us, and every child in one job object that is killed
// when watch ends. A stop (Ctrl-C, Ctrl-Break, the console closed) reaches the hook from the console itself,
// as it shares ours; the hook then gets 5 s before its job is ended, as SIGKILL follows on POSIX.
#include "os/process.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "os/env.h"
#include "os/search_path.h"
#include "os/windows/wide.h"

namespace os {

namespace {

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

bool isFile(const std::string& path) {
  DWORD a = GetFileAttributesW(widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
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

// The attribute list that lets the child inherit these handles alone, not every inheritable
// handle of ours (another thread's pipe, a library's file).
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (size == 0 || InitializeProcThreadAttributeList(list, 1, 0, &size) == 0) {
      error_ = GetLastError();
      return;
    }
    list_ = list;
    if (UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                  handles_.size() * sizeof(HANDLE), nullptr, nullptr) == 0) {
      error_ = GetLastError();
    }
  }
  ~InheritOnly() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  // The list, or nullptr with the error in *code.
  LPPROC_THREAD_ATTRIBUTE_LIST list(DWORD* code) const {
    *code = error_;
    return error_ == 0 ? list_ : nullptr;
  }

 private:
  std::vector<HANDLE> handles_;  // read by CreateProcessW, so it lives as long as the list
  std::vector<char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = 0;
};

}  // namespace

std::string findShell() {
  return findOnSearchPath("sh", env("PATH"), env("PATHEXT"), PathRules::Windows, isFile);
}

bool runHook(const std::string& command, const std::string& line, std::string* err, int* stoppedBy) {
  *stoppedBy = 0;
  err->clear();
  StopWatch stops;
  std::wstring sh = widen(findShell());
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
  std::vector<HANDLE> inherited{readEnd.h};
  if (errCopy.h != nullptr) inherited.push_back(errCopy.h);
  InheritOnly only(inherited);
  DWORD code = 0;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = readEnd.h;
  si.StartupInfo.hStdOutput = errCopy.h;
  si.StartupInfo.hStdError = errCopy.h;
  si.lpAttributeList = only.list(&code);
  if (si.lpAttributeList == nullptr) {
    *err = "fork/exec sh: " + errorText(code);
    return false;
  }
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  // Without a console of ours, sh would be given a new one, a window for every message.
  if (GetConsoleWindow() == nullptr) flags |= CREATE_NO_WINDOW;
  std::wstring cmdLine = quoted(sh) + L" -c " + quoted(widen(command));
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(sh.c_str(), cmdLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                     &si.StartupInfo, &pi) == 0) {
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
  if (GetExitCodeProcess(pi.hProcess, &code) == 0) {
    *err = "wait: " + errorText(GetLastError());
    return false;
  }
  if (code == 0) return true;
  *err = "exit status " + std::to_string(code);
  return false;
}

}  // namespace os
