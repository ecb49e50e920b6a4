#pragma once
// The hook's child: a shell command run for one message.
#include <string>

namespace os {

// Runs `sh -c command` (sh found by findShell) with line (no newline) on its standard
// input and both its outputs on our standard error, and waits for it. False and *err ("exit status
// 3", a signal, sh not found) when it cannot start or ends unsuccessfully. A stop that comes
// meanwhile goes on to the hook, which gets 5 s to end before it is killed; false then, with
// *stoppedBy the stop's signal number and *err empty (else *stoppedBy is 0). POSIX: the hook runs
// in a process group of its own, and the stops are SIGTERM, SIGINT and SIGHUP unless ignored.
// Windows: the hook runs in a job object that dies with us, and the stops are Ctrl-C, Ctrl-Break
// and closing the console (SIGINT, SIGBREAK and SIGTERM's numbers). A hook that does not read its
// input never blocks or kills us.
bool runHook(const std::string& command, const std::string& line, std::string* err, int* stoppedBy);

// The sh that runHook runs, found as it finds it (POSIX: along PATH, or /bin:/usr/bin without one;
// Windows: along PATH as sh.com or sh.exe by PATHEXT's order); "" when there is none.
std::string findShell();

}  // namespace os
