#pragma once
// Child processes for the harness: spawning with redirected streams, bounded waiting.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

// What waitBounded returns when the process is still running at the deadline.
inline constexpr int kStillRunning = -2;

// Ignores SIGPIPE in this process (children get the default back before exec).
void ignoreSigpipe();

// Runs argv in its own process group with exactly env, feeding and collecting the streams as run
// says, in folder cwd; kills the group with SIGKILL at the run's timeout.
Result runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const Run& run, const std::string& cwd);

// Starts argv (inheriting our environment) with stdin /dev/null, stderr to errFd and stdout a pipe;
// reads the first line of stdout within the bound into *line and hands over the pipe's read end in
// *outFd. Returns the pid, or -1 when the process could not be started.
int spawnWithFirstLine(const std::vector<std::string>& argv, int errFd, int* outFd, std::string* line,
                       std::chrono::milliseconds bound);

// Waits for pid at most bound; its wait status, or kStillRunning, or -1 when waitpid failed.
int waitBounded(int pid, std::chrono::milliseconds bound);

}  // namespace e2e
