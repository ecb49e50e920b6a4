#pragma once
// One procedure per command; each takes the arguments after the command word.
#include "cli/session.h"

namespace cli {

void cmdRegister(const Args& args);
void cmdLogin(const Args& args);
void cmdLogout(const Args& args);
void cmdWhoami(const Args& args);
void cmdFind(const Args& args);
void cmdAdd(const Args& args);
void cmdFriends(const Args& args);
void cmdSay(const Args& args);
void cmdReport(const Args& args);
void cmdThreads(const Args& args);
void cmdInbox(const Args& args);
void cmdWatch(const Args& args);
void cmdConfig(const Args& args);
void cmdMcp(const Args& args);

}  // namespace cli
