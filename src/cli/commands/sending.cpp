#include "cli/commands/commands.h"

namespace cli {

void cmdSay(const Args&) { failf("not yet"); }
void cmdReport(const Args&) { failf("not yet"); }

}  // namespace cli
