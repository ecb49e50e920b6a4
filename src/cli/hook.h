#pragma once
// Running the shell hook of watch for one message.
#include <string>

namespace cli {

// Runs `sh -c command` in a process group of its own, with line (no newline) on its standard input
// and both its outputs on our standard error, and waits for it. False and *err ("exit status 3", a
// signal, sh not found) when it cannot start or ends unsuccessfully. A stop signal (SIGTERM, SIGINT,
// SIGHUP, unless ignored) that comes meanwhile goes on to the hook's group, which gets 5 s to end
// before SIGKILL; false then, with *stoppedBy that signal and *err empty (else *stoppedBy is 0).
// A hook that does not read its input never blocks or kills us.
bool runHook(const std::string& command, const std::string& line, std::string* err, int* stoppedBy);

}  // namespace cli
