#pragma once
// One procedure per command; each takes the arguments after the command word and returns the exit
// status: 0 when it is done (main then flushes its output with finishOutput), or a status of the
// command's own (the agent mode's); a command that cannot go on ends through failf.
#include "cli/session.h"

namespace cli {

int cmdRegister(const Args& args);
int cmdLogin(const Args& args);
int cmdLogout(const Args& args);
int cmdWhoami(const Args& args);
int cmdFind(const Args& args);
int cmdAdd(const Args& args);
int cmdFriends(const Args& args);
int cmdSay(const Args& args);
int cmdReport(const Args& args);
int cmdThreads(const Args& args);
int cmdInbox(const Args& args);
int cmdWatch(const Args& args);
int cmdConfig(const Args& args);
int cmdMcp(const Args& args);

}  // namespace cli
