#include "cli/commands/commands.h"

namespace cli {

void cmdWatch(const Args&) { failf("not yet"); }

}  // namespace cli
