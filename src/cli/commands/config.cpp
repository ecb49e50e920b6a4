#include "cli/commands/commands.h"

namespace cli {

void cmdConfig(const Args&) { failf("not yet"); }

}  // namespace cli
