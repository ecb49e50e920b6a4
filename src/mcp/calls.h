#pragma once
// Running one tool against the service: the result as a value, never a line printed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "client/request.h"
#include "config/cfg.h"
#include "json/json.h"
#include "mcp/options.h"
#include "mcp/results.h"
#include "mcp/tools.h"

namespace mcp {

// What a call came to: a result (structured, or an error text), or nothing, when it was cancelled
// or the server is closing.
struct Outcome {
  enum class Kind { Done, Failed, Abandoned };
  Kind kind = Kind::Done;
  Value structured;
  std::string text;
};

// What a tools/call asked: its id and the id's key, the tool, its arguments, its progress token,
// and whether it came in the per-request form.
struct CallHead {
  Value id;
  std::string key;
  const ToolSpec* tool = nullptr;
  Value args;
  Value progressToken;
  bool modern = false;
};

// What a running call may ask of the server around it.
struct CallContext {
  const Options* options;
  client::Scope scope;  // the handle of the call's place and the call's cancel flag
  // The configuration as the file now holds it (read again when the file changed); false and the
  // reason when the file is not to be believed.
  std::function<bool(config::cfg*, std::string*)> account;
  // The login name of the account's owner ("" when it has none or it cannot be learnt now), asked
  // in scope.
  std::function<std::string(const config::cfg& c, const client::Scope* scope)> owner;
};

// The owner's login name in an /api/me answer, "" when it names none.
std::string ownerOf(const Value& me);
// Marks each message of list with fromOwner: whether its sender is owner, compared as add compares
// names (never when owner is "").
void markOwner(Value* list, const std::string& owner);

// The --allow rule for a recipient; false and *problem when it forbids writing to target.
bool allowedRecipient(const Options& o, const std::string& tool, const std::string& target,
                      std::string* problem);

// Checks the cursor argument of the tool among arguments that fit the schema, before the call is
// queued; false and *problem, naming the argument and its forms, when it does not read.
bool checkCursors(const ToolSpec& tool, const Value& args, std::string* problem);

// Runs the tool's handler with arguments that fit its schema, once the account is logged in.
Outcome runTool(const CallContext& ctx, const ToolSpec& tool, const Value& args);

// A failed exchange with the service as the model reads it (the service's text and a hint).
Outcome exchangeFailure(const std::string& err, long status);
// A page of the inbox as a result: its messages, its cursor, and flag set to value.
Value pageResult(const Page& p, const char* flag, bool value);

// The result of tools/call for an outcome that is not Abandoned. With fenced, the text block of a
// result puts its JSON between two boundary lines holding a nonce made for this result, after a
// first line saying that what lies between them is data written by other people.
Value callResult(const Outcome& o, bool fenced = false);

// The handlers of the tool table's rows (the Handler type of tools.h); runWaitForMessages, which
// marks the wait, is in waits.cpp.
Outcome runWhoami(const CallContext& ctx, const config::cfg& c, const ToolSpec& tool, const Value& args);
Outcome runFindUsers(const CallContext& ctx, const config::cfg& c, const ToolSpec& tool, const Value& args);
Outcome runAddFriend(const CallContext& ctx, const config::cfg& c, const ToolSpec& tool, const Value& args);
Outcome runListFriends(const CallContext& ctx, const config::cfg& c, const ToolSpec& tool, const Value& args);
Outcome runSendMessage(const CallContext& ctx, const config::cfg& c, const ToolSpec& tool, const Value& args);
Outcome runSendReport(const CallContext& ctx, const config::cfg& c, const ToolSpec& tool, const Value& args);
Outcome runListThreads(const CallContext& ctx, const config::cfg& c, const ToolSpec& tool, const Value& args);
Outcome runReadMessages(const CallContext& ctx, const config::cfg& c, const ToolSpec& tool,
                        const Value& args);
Outcome runWaitForMessages(const CallContext& ctx, const config::cfg& c, const ToolSpec& tool,
                           const Value& args);

}  // namespace mcp
