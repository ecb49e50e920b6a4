// A small Windows program that the windows gate's end-to-end run uses to look at quilbo-bot.exe
// the way Windows programs see it, each mode bounded in time:
//   probe read N MS EXE ARGS...   runs EXE with its standard output on a pipe read by the C
//                                 runtime's fgets; echoes each line; after N lines ends EXE and
//                                 says "probe: N lines"; an early end says "probe: the end after K
//                                 lines" (status 1), MS ms without N lines "probe: timed out" (2)
//   probe close N MS EXE ARGS...  reads N lines so, then closes the pipe and says how EXE ended:
//                                 "probe: status S after T ms" (T from the close), else "probe:
//                                 still running" (status 2) once MS ms have passed
//   probe late N WAIT MS EXE ARGS...  as close, with the pipe closed WAIT ms after the Nth line
//   probe hold MS PATH EXE ARGS...  holds PATH open without sharing, starts EXE on our standard
//                                 streams, lets PATH go MS ms later and says "probe: status S"
//   probe codepages IN OUT EXE ARGS...  sets the console's code pages (0: as they are), prints
//                                 "before=IN/OUT", runs EXE on our standard streams, "after=IN/OUT"
//                                 (no blanks: Wine's console shows them as cursor moves)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// EXE and its arguments quoted for CreateProcessW (none holds a quote in the gate's use).
std::wstring commandLine(int argc, char** argv, int from) {
  std::wstring line;
  for (int i = from; i < argc; ++i) {
    int n = MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, w.data(), n);
    w.resize(static_cast<std::size_t>(n - 1));
    if (!line.empty()) line += L' ';
    line += L'"' + w + L'"';
  }
  return line;
}

bool start(std::wstring line, HANDLE out, PROCESS_INFORMATION* pi) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  return CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, pi) != 0;
}

struct Watchdog {
  HANDLE process;
  DWORD ms;
  volatile LONG fired;
};

DWORD WINAPI watch(void* arg) {
  auto* w = static_cast<Watchdog*>(arg);
  if (WaitForSingleObject(w->process, w->ms) == WAIT_TIMEOUT) {
    InterlockedExchange(&w->fired, 1);
    TerminateProcess(w->process, 99);
  }
  return 0;
}

// The read, close and late modes; late gives the wait before the close as its own argument.
int readLines(bool closeAfter, bool late, int argc, char** argv) {
  const int exe = late ? 5 : 4;
  if (argc < exe + 1) return 64;
  long want = std::atol(argv[2]);
  DWORD wait = late ? static_cast<DWORD>(std::atol(argv[3])) : 0;
  DWORD ms = static_cast<DWORD>(std::atol(argv[exe - 1]));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (CreatePipe(&r, &w, &sa, 0) == 0) return 70;
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  PROCESS_INFORMATION pi{};
  if (!start(commandLine(argc, argv, exe), w, &pi)) return 70;
  CloseHandle(w);
  Watchdog dog{pi.hProcess, ms, 0};
  HANDLE dogThread = CreateThread(nullptr, 0, watch, &dog, 0, nullptr);
  std::FILE* in = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY | _O_BINARY), "rb");
  long got = 0;
  char line[65536];
  while (got < want && std::fgets(line, sizeof line, in) != nullptr) {
    std::fputs(line, stdout);
    std::fflush(stdout);
    ++got;
  }
  if (got < want) {
    std::printf(dog.fired != 0 ? "probe: timed out after %ld lines\n" : "probe: the end after %ld lines\n",
                got);
    TerminateProcess(pi.hProcess, 99);
    return dog.fired != 0 ? 2 : 1;
  }
  if (!closeAfter) {
    TerminateProcess(pi.hProcess, 0);
    std::printf("probe: %ld lines\n", got);
    return 0;
  }
  Sleep(wait);
  ULONGLONG closed = GetTickCount64();
  std::fclose(in);
  WaitForSingleObject(dogThread, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(pi.hProcess, &status);
  if (dog.fired != 0) {
    std::printf("probe: still running\n");
    return 2;
  }
  std::printf("probe: status %lu after %llu ms\n", status, GetTickCount64() - closed);
  return 0;
}

int hold(int argc, char** argv) {
  if (argc < 5) return 64;
  int n = MultiByteToWideChar(CP_UTF8, 0, argv[3], -1, nullptr, 0);
  std::wstring path(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, argv[3], -1, path.data(), n);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 70;
  PROCESS_INFORMATION pi{};
  if (!start(commandLine(argc, argv, 4), GetStdHandle(STD_OUTPUT_HANDLE), &pi)) return 70;
  Sleep(static_cast<DWORD>(std::atol(argv[2])));
  CloseHandle(h);
  if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) return 2;
  DWORD status = 0;
  GetExitCodeProcess(pi.hProcess, &status);
  std::printf("probe: status %lu\n", status);
  return 0;
}

// Ctrl-C on the shared console is the child's to handle; the probe stays to read the code pages.
BOOL WINAPI stayOnControl(DWORD) { return TRUE; }

int codePages(int argc, char** argv) {
  if (argc < 5) return 64;
  SetConsoleCtrlHandler(stayOnControl, TRUE);
  UINT in = static_cast<UINT>(std::atol(argv[2])), out = static_cast<UINT>(std::atol(argv[3]));
  if (in != 0) SetConsoleCP(in);
  if (out != 0) SetConsoleOutputCP(out);
  std::printf("before=%u/%u\n", GetConsoleCP(), GetConsoleOutputCP());
  std::fflush(stdout);
  PROCESS_INFORMATION pi{};
  if (!start(commandLine(argc, argv, 4), GetStdHandle(STD_OUTPUT_HANDLE), &pi)) return 70;
  WaitForSingleObject(pi.hProcess, 60000);
  std::printf("after=%u/%u\n", GetConsoleCP(), GetConsoleOutputCP());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // lines end with LF alone, as the checks read them
  if (argc >= 2 && std::strcmp(argv[1], "read") == 0) return readLines(false, false, argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "close") == 0) return readLines(true, false, argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "late") == 0) return readLines(true, true, argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "hold") == 0) return hold(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "codepages") == 0) return codePages(argc, argv);
  return 64;
}
