// A stand-in for sh.exe in the windows gate, found by the hook through PATH: `sh -c COMMAND`
// appends its standard input and a line feed to the file named by QUILBO_TEST_HOOK_FILE, then ends
// with the status N when COMMAND is "exit N"; when it is "sleep N", it sleeps N seconds first (a
// hook still running when watch is stopped); else 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-c") != 0) return 64;
  std::string in;
  char buf[4096];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
    if (n == 0) break;
    in.append(buf, n);
  }
  const char* file = std::getenv("QUILBO_TEST_HOOK_FILE");
  if (file != nullptr) {
    std::FILE* f = std::fopen(file, "ab");
    if (f == nullptr) return 65;
    std::fwrite(in.data(), 1, in.size(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
  if (std::strncmp(argv[2], "sleep ", 6) == 0)
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2] + 6)));
  if (std::strncmp(argv[2], "exit ", 5) == 0) return std::atoi(argv[2] + 5);
  return 0;
}
