#include "cli/commands/commands.h"

namespace cli {

void cmdThreads(const Args&) { failf("not yet"); }
void cmdInbox(const Args&) { failf("not yet"); }
std::int64_t parseSince(std::string_view, std::int64_t now) { return now - 86400; }

}  // namespace cli
