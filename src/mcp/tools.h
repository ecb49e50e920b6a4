#pragma once
// The tool table: names, descriptions, input and output schemas, annotations, and the check of a
// call's arguments against the input schema.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace config {
struct cfg;
}

namespace mcp {

using json::Value;

struct CallContext;  // calls.h
struct Outcome;      // calls.h
struct ToolSpec;

// What runs a tool with arguments that fit its schema, for the logged-in account c.
using Handler = Outcome (*)(const CallContext& ctx, const config::cfg& c, const ToolSpec& tool,
                            const Value& args);

// The argument of a tool that holds a cursor, checked before the call is queued.
enum class CursorArg { None, Since, Cursor };

// How one argument is checked: any string, a string with something besides white space, one of
// a few words, or an integer within [min, max].
enum class ArgKind { Text, NonBlank, Choice, Integer };

// One argument of a tool.
struct ArgSpec {
  const char* name;
  ArgKind kind;
  bool required;
  const char* description;
  std::int64_t min = 0, max = 0;       // for Integer
  std::vector<const char*> choices{};  // for Choice
  const char* defaultWord = nullptr;   // for Choice: the default, also in the schema
  std::int64_t defaultInt = 0;         // for Integer when not required
  std::int64_t maxLength = 0;          // for a string, when above 0: its most characters, for the host
                                       // (the service checks it, and its refusal reaches the model)
};

// One tool: a row of the table.
struct ToolSpec {
  const char* name;
  const char* title;
  std::string description;
  Handler run;
  bool readOnly = false;   // sends nothing and adds no one: listed and served under --read-only
  bool marksRead = false;  // reading marks the messages read, so to a host it is not read-only
  bool destructive = false;
  bool idempotent = false;
  std::vector<ArgSpec> args{};
  Value outputSchema{};
  bool othersText = false;             // its result holds what other people wrote: its text is fenced
  CursorArg cursor = CursorArg::None;  // since (a cursor or a time) or cursor (a cursor only)
};

// Every tool, in the order tools/list shows them.
const std::vector<ToolSpec>& toolTable();

// The tool called name, or nullptr; under readOnly only the read-only tools are found.
const ToolSpec* findTool(std::string_view name, bool readOnly);

// The result of tools/list: one page with every tool served.
Value toolList(bool readOnly);

// The tool's entry in tools/list.
Value toolEntry(const ToolSpec& t);

// Checks args (an object, or null for none) against the tool's arguments; false and *problem (for
// the model: which argument and what it must be) when they do not fit.
bool checkArgs(const ToolSpec& t, const Value& args, std::string* problem);

// The text argument name of args, "" when absent.
std::string textArg(const Value& args, const char* name);
// The integer argument name of args, or def when absent.
std::int64_t intArg(const Value& args, const char* name, std::int64_t def);

}  // namespace mcp
