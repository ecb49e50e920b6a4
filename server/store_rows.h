#pragma once
// Reading the store's rows back into its types; shared by the store's source files.
#include "server/sql.h"
#include "server/store.h"

namespace server {

// The user in columns first..first+5: id, username, nickname, about, owner, is_bot.
User readUser(const Stmt& st, int first);

}  // namespace server
