#pragma once
// What the agent mode was started with: read by the server, and by the calls it runs.
#include <cstdint>
#include <string>
#include <vector>

namespace mcp {

// What the agent mode was started with.
struct Options {
  bool readOnly = false;
  bool restricted = false;               // --allow was given
  std::vector<std::string> allowed;      // the only accounts send_message and send_report write to
  std::int64_t intervalNs = 1000000000;  // how often the shared wait loop polls
};

}  // namespace mcp
