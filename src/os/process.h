#pragma once
// The hook's child: a shell command run for one message.
#include <string>

namespace os {

// Runs `sh -c command` (sh found through the search path) with line (no newline) on its standard
// input and both its outputs on our standard error, and waits for it. False and *err ("exit status
// 3", a signal, sh not found) when it cannot start or ends unsuccessfully. A hook that does not read
// its input never blocks or kills us.
bool runHook(const std::string& command, const std::string& line, std::string* err);

}  // namespace os
