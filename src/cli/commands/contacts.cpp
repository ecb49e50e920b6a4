#include "cli/commands/commands.h"

namespace cli {

void cmdFind(const Args&) { failf("not yet"); }
void cmdAdd(const Args&) { failf("not yet"); }
void cmdFriends(const Args&) { failf("not yet"); }

}  // namespace cli
