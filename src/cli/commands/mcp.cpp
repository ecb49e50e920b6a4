#include <cstdint>
#include <string>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/session.h"
#include "mcp/server.h"
#include "text/utf8.h"

namespace cli {

namespace {

// The shortest pause between the polls of a wait, so that a mistyped interval cannot flood the service.
constexpr std::int64_t MinIntervalNs = 100000000;

// The names of a comma-separated list, each trimmed and read as a target name; blanks dropped.
std::vector<std::string> nameList(const std::string& list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string name = steps::targetName(text::trim(std::string_view(list).substr(start, comma - start)));
    if (!name.empty()) names.push_back(name);
    start = comma + 1;
  }
  return names;
}

}  // namespace

int cmdMcp(const Args& args) {
  OptionSet set("mcp");
  bool* readOnly = set.boolean("read-only", "只提供读的工具（不发消息、不加好友）");
  std::string* allow = set.str("allow", "", "send_message / send_report 只许发给这些人（逗号分隔）");
  std::int64_t* interval = set.duration("interval", 1000000000, "wait_for_messages 多久问一次服务器");
  parseOrExit(set, liftArgs(args, {"read-only"}));

  mcp::Options o;
  o.readOnly = *readOnly;
  o.restricted = !allow->empty();
  o.allowed = nameList(*allow);
  o.intervalNs = *interval < MinIntervalNs ? MinIntervalNs : *interval;
  int outputError = 0;
  int status = mcp::serve(o, &outputError);
  if (outputError != 0) failOutput(outputError);
  return status;
}

}  // namespace cli
