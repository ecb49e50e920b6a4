#include "cli/commands/commands.h"

namespace cli {

void cmdRegister(const Args&) { failf("not yet"); }
void cmdLogin(const Args&) { failf("not yet"); }
void cmdLogout(const Args&) { failf("not yet"); }
void cmdWhoami(const Args&) { failf("not yet"); }

}  // namespace cli
