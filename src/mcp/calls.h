#pragma once
// Running one tool against the service: the result as a value, never a line printed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/cfg.h"
#include "json/json.h"
#include "mcp/tools.h"

namespace mcp {

// What the agent mode was started with.
struct Options {
  bool readOnly = false;
  bool restricted = false;           // --allow was given
  std::vector<std::string> allowed;  // the only accounts send_message and send_report write to
  std::int64_t intervalNs = 5000000000;
};

// What a call came to: a result (structured, or an error text), or nothing, when it was cancelled
// or the server is closing.
struct Outcome {
  enum class Kind { Done, Failed, Abandoned };
  Kind kind = Kind::Done;
  Value structured;
  std::string text;
};

// What a running call may ask of the server around it.
struct CallContext {
  const Options* options;
  // The configuration as the file now holds it (read again when the file changed); false and the
  // reason when the file is not to be believed.
  std::function<bool(config::cfg*, std::string*)> account;
  // Sleeps until the time, or less when the call is cancelled or the server closes; false then.
  std::function<bool(std::chrono::steady_clock::time_point)> sleepUntil;
  // Reports how far a wait has come (when the caller asked for progress).
  std::function<void(std::int64_t progress, const std::string& message)> progress;
};

// The --allow rule for a recipient; false and *problem when it forbids writing to target.
bool allowedRecipient(const Options& o, const std::string& tool, const std::string& target,
                      std::string* problem);

// Checks the cursors among arguments that fit the schema, before the call is queued; false and
// *problem, naming the argument, when one does not read.
bool checkCursors(const ToolSpec& tool, const Value& args, std::string* problem);

// Runs the tool with arguments that fit its schema.
Outcome runTool(const CallContext& ctx, const ToolSpec& tool, const Value& args);

// The result of tools/call for an outcome that is not Abandoned.
Value callResult(const Outcome& o);

}  // namespace mcp
