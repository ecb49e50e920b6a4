#pragma once
// Child processes for the tests: one run with redirected streams and a time bound, a server
// started until its first line, and a long-running peer stopped by its process id.
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace support {

// How standard input is given to a run.
enum class Stdin { DevNull, Pipe, Pty };

// One run of a program.
struct Run {
  std::vector<std::string> args;             // after the program name
  std::map<std::string, std::string> env{};  // added to (or replacing in) the sandbox's environment
  Stdin in = Stdin::DevNull;
  std::string input{};                       // written to the pipe, then closed (Stdin::Pipe)
  std::chrono::milliseconds timeout{20000};  // killed with SIGKILL after this
  bool stdoutClosedAfterFirstLine = false;   // close our end of stdout after its first line (like head -1)
};

// What a run left.
struct Result {
  std::string out, err;
  int status = -1;  // exit status, or -1 when killed by a signal or never started
  int signal = 0;   // the signal that ended it, if any
  bool timedOut = false;
};

// What waitBounded returns when the process is still running at the deadline.
inline constexpr int kStillRunning = -2;

// Ignores SIGPIPE in this process (children get the default back before exec).
void ignoreSigpipe();

// Runs argv in its own process group with exactly env, feeding and collecting the streams as run
// says, in folder cwd; kills the group with SIGKILL at the run's timeout. When the run cannot be
// set up (pipe, pseudo-terminal, fork), the test fails and the result's err says why.
Result runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const Run& run, const std::string& cwd);

// Starts argv (inheriting our environment) with stdin /dev/null, stderr to errFd and stdout a pipe;
// reads the first line of stdout within the bound into *line and hands over the pipe's read end in
// *outFd. Returns the pid, or -1 and *err when the process could not be started.
int spawnWithFirstLine(const std::vector<std::string>& argv, int errFd, int* outFd, std::string* line,
                       std::chrono::milliseconds bound, std::string* err);

// Waits for pid at most bound; its wait status, or kStillRunning, or -1 when waitpid failed.
int waitBounded(int pid, std::chrono::milliseconds bound);

// A process started from argv with its standard output and error appended to one log file.
// Destroying it stops it: SIGTERM, a bounded wait, then SIGKILL.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] (searched in PATH); false and *err when it cannot be started.
  bool start(const std::vector<std::string>& argv, const std::string& logPath, std::string* err);
  // Waits up to limit for the process to end; its exit status, or -1 when it is still running
  // (then it is killed) or was ended by a signal.
  int wait(std::chrono::milliseconds limit);
  // True while the process has not ended.
  bool running();
  // SIGTERM, up to limit for it to end, then SIGKILL; safe to call twice.
  void stop(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int status_ = -1;
};

// argv joined by spaces, for messages.
std::string joinArgv(const std::vector<std::string>& argv);

}  // namespace support
