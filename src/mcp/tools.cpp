/*
 * Holds the fixed table of tools and turns it into the tool list, the JSON Schemas a host sees,
 * and the checks run on a call's arguments. buildTable runs once through toolTable's static.
 * findTool and toolList filter by readOnly in the same way, so a read-only server neither lists
 * nor finds a tool that writes. checkArgs enforces the rules that the input schema advertises and
 * words each one through valueRule. textArg and intArg then read arguments that have passed it,
 * and they fall back to an empty string or the caller's default when an argument is absent.
 */
#include "mcp/tools.h"

#include <cmath>

#include "mcp/calls.h"
#include "text/utf8.h"

namespace mcp {

namespace {

// Builds a JSON object from name/value pairs; if a name repeats, its last value wins.
Value props(std::initializer_list<std::pair<const char*, Value>> members) {
  Value o = Value::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

Value typed(const char* type) { return props({{"type", type}}); }

Value arrayOf(Value items) { return props({{"type", "array"}, {"items", std::move(items)}}); }

// required is written only when it has names, so a schema with every field optional has no
// required member.
Value schemaObject(Value properties, std::initializer_list<const char*> required) {
  Value s = props({{"type", "object"}, {"properties", std::move(properties)}});
  if (required.size() > 0) {
    Value r = Value::array();
    for (const char* k : required) r.push_back(k);
    s["required"] = r;
  }
  return s;
}

// Every field is optional, to match results that carry a member only when the service sent it.
Value userSchema() {
  return schemaObject(props({{"username", typed("string")},
                             {"nickname", typed("string")},
                             {"isBot", typed("boolean")},
                             {"isFriend", typed("boolean")},
                             {"botAbout", typed("string")},
                             {"rel", typed("string")}}),
                      {});
}

// All fields are optional here too; at is the only integer among them.
Value messageSchema() {
  return schemaObject(props({{"id", typed("string")},
                             {"from", typed("string")},
                             {"name", typed("string")},
                             {"content", typed("string")},
                             {"at", typed("integer")},
                             {"isBot", typed("boolean")},
                             {"charId", typed("string")},
                             {"kind", typed("string")},
                             {"to", typed("string")},
                             {"task", typed("string")},
                             {"status", typed("string")},
                             {"fromOwner", typed("boolean")}}),
                      {});
}

// The page flag (more for read_messages, timedOut for wait_for_messages) is required together with
// messages and cursor.
Value messagesOutput(const char* flag) {
  return schemaObject(
      props({{"messages", arrayOf(messageSchema())}, {"cursor", typed("string")}, {flag, typed("boolean")}}),
      {"messages", "cursor", flag});
}

// The most characters of a message, as the service counts them.
constexpr std::int64_t MaxText = 4000;

std::vector<ToolSpec> buildTable() {
  // Specs shared by several tools: limit and from by both readers, to by both senders. limit
  // allows 1 to 100 and defaults to 20, with no choices and no default word.
  const ArgSpec limit{
      "limit", ArgKind::Integer, false, "Most messages to return (1 to 100, default 20)", 1, 100,
      {},      nullptr,          20};
  const ArgSpec from{"from", ArgKind::NonBlank, false, "Only messages from this login name"};
  const ArgSpec to{"to", ArgKind::NonBlank, true, "The recipient's login name; a leading @ is allowed"};
  std::vector<ToolSpec> t;
  // whoami has no args, so checkArgs refuses any argument with "this tool takes no arguments".
  t.push_back({.name = "whoami",
               .title = "Who am I",
               .description =
                   "Show the chat account these tools act as: its login name, nickname, whether it "
                   "is a bot, and the server.",
               .run = runWhoami,
               .readOnly = true,
               .idempotent = true,
               .outputSchema = schemaObject(props({{"username", typed("string")},
                                                   {"nickname", typed("string")},
                                                   {"isBot", typed("boolean")},
                                                   {"botOwner", typed("string")},
                                                   {"botAbout", typed("string")},
                                                   {"server", typed("string")}}),
                                            {"username", "nickname", "isBot", "server"})});
  // othersText is set on the tools whose output holds names or messages from other accounts, and
  // answer passes it to callResult.
  t.push_back({.name = "find_users",
               .title = "Find users",
               .description =
                   "Search the chat's users by login name or part of one; each hit says whether it "
                   "is a bot and already a friend.",
               .run = runFindUsers,
               .readOnly = true,
               .idempotent = true,
               .args = {{"query", ArgKind::NonBlank, true, "The name, or part of it, to look for"}},
               .outputSchema = schemaObject(props({{"users", arrayOf(userSchema())}}), {"users"}),
               .othersText = true});
  // This tool is neither readOnly nor idempotent, so a read-only server neither lists nor finds
  // it, and its listing shows destructiveHint true.
  t.push_back({.name = "add_friend",
               .title = "Add a friend",
               .description = "Add the account with exactly this login name as a friend; the chat only "
                              "delivers messages between friends. Adding a friend again with another rel "
                              "replaces the old one.",
               .run = runAddFriend,
               .destructive = true,
               .args = {{"username", ArgKind::NonBlank, true,
                         "The exact login name (not the nickname); a leading @ is allowed"},
                        {"rel", ArgKind::Text, false,
                         "How you are related, such as friend, owner or colleague (optional)"}},
               .outputSchema = schemaObject(props({{"friend", userSchema()}, {"already", typed("boolean")}}),
                                            {"friend", "already"}),
               .othersText = true});
  t.push_back({.name = "list_friends",
               .title = "List friends",
               .description = "List the account's friends with their nicknames and whether each is a bot.",
               .run = runListFriends,
               .readOnly = true,
               .idempotent = true,
               .outputSchema = schemaObject(props({{"friends", arrayOf(userSchema())}}), {"friends"}),
               .othersText = true});
  // text adds maxLength MaxText to NonBlank, and argSchema writes that limit into the input
  // schema.
  t.push_back({.name = "send_message",
               .title = "Send a message",
               .description = "Send a chat message to a friend, by login name.",
               .run = runSendMessage,
               .args = {to,
                        {.name = "text",
                         .kind = ArgKind::NonBlank,
                         .required = true,
                         .description = "The message",
                         .maxLength = MaxText},
                        {"task", ArgKind::Text, false,
                         "What you are busy with, shown beside the message (optional)"}},
               .outputSchema = schemaObject(props({{"sent", typed("boolean")}, {"to", typed("string")}}),
                                            {"sent", "to"})});
  // For the positional status spec, min and max of 0 play no part for a Choice; the enum lists
  // three words, and "done" appears as the schema's default.
  t.push_back(
      {.name = "send_report",
       .title = "Send a task report",
       .description =
           "Report on a task to a friend, typically your owner: the task's name, its status and the result.",
       .run = runSendReport,
       .args = {to,
                {"task", ArgKind::NonBlank, true,
                 "The task's name, such as \"check the weather in Hangzhou\""},
                {.name = "text",
                 .kind = ArgKind::NonBlank,
                 .required = true,
                 .description = "The result, or where the task stands",
                 .maxLength = MaxText},
                {"status",
                 ArgKind::Choice,
                 false,
                 "done, doing or blocked (default done)",
                 0,
                 0,
                 {"done", "doing", "blocked"},
                 "done"}},
       .outputSchema = schemaObject(
           props({{"sent", typed("boolean")}, {"to", typed("string")}, {"status", typed("string")}}),
           {"sent", "to", "status"})});
  // Only threads is required in the output; now may be left out.
  t.push_back({.name = "list_threads",
               .title = "List conversations",
               .description = "List the conversations with the last line and unread count of each, and the "
                              "service's clock.",
               .run = runListThreads,
               .readOnly = true,
               .idempotent = true,
               .outputSchema =
                   schemaObject(props({{"threads", arrayOf(schemaObject(props({{"peer", typed("string")},
                                                                               {"last", typed("string")},
                                                                               {"unread", typed("integer")},
                                                                               {"isBot", typed("boolean")}}),
                                                                        {}))},
                                       {"now", typed("integer")}}),
                                {"threads"}),
               .othersText = true});
  // The tool is readOnly, so it stays available under --read-only, but marksRead makes toolEntry
  // report readOnlyHint false. CursorArg::Since names since as its cursor argument.
  t.push_back(
      {.name = "read_messages",
       .title = "Read messages",
       .description = "Read received messages oldest first, a page at a time, and mark them read; pass "
                      "the returned cursor as since to get the next page, so each message comes once.",
       .run = runReadMessages,
       .readOnly = true,
       .marksRead = true,
       .idempotent = true,
       .args = {{"since", ArgKind::Text, false,
                 "A cursor from an earlier call, or a time: 30m or 2h ago, or Unix seconds (default: the "
                 "last 24 hours)"},
                from,
                limit},
       .outputSchema = messagesOutput("more"),
       .othersText = true,
       .cursor = CursorArg::Since});
  // server.cpp sends this tool by its run function to the shared poll of waits rather than to a
  // place. The timeout allows 0 to 50 and defaults to 25, and limit is the same spec as
  // read_messages uses.
  t.push_back(
      {.name = "wait_for_messages",
       .title = "Wait for messages",
       .description = "Wait until new messages arrive or the time is up, then return them, marked read, "
                      "with a cursor for the next wait; use it instead of polling.",
       .run = runWaitForMessages,
       .readOnly = true,
       .marksRead = true,
       .idempotent = true,
       .args = {{"cursor", ArgKind::Text, false,
                 "The cursor from the last read_messages or wait_for_messages (default: only messages "
                 "from now on)"},
                from,
                {"timeout_seconds",
                 ArgKind::Integer,
                 false,
                 "How long to wait at most (0 to 50, default 25)",
                 0,
                 50,
                 {},
                 nullptr,
                 25},
                limit},
       .outputSchema = messagesOutput("timedOut"),
       .othersText = true,
       .cursor = CursorArg::Cursor});
  return t;
}

// Follows the kinds that fits checks. Text has no minLength, so an empty string is allowed.
// NonBlank advertises minLength 1, while fits also rejects a string that trims to nothing.
Value argSchema(const ArgSpec& a) {
  Value s = Value::object();
  s["description"] = a.description;
  switch (a.kind) {
    case ArgKind::Text:
      s["type"] = "string";
      break;
    case ArgKind::NonBlank:
      s["type"] = "string";
      s["minLength"] = 1;
      if (a.maxLength > 0) s["maxLength"] = a.maxLength;
      break;
    case ArgKind::Choice: {
      s["type"] = "string";
      Value e = Value::array();
      for (const char* c : a.choices) e.push_back(c);
      s["enum"] = e;
      if (a.defaultWord != nullptr) s["default"] = a.defaultWord;
      break;
    }
    case ArgKind::Integer:
      s["type"] = "integer";
      s["minimum"] = a.min;
      s["maximum"] = a.max;
      // A required integer shows no default.
      if (!a.required) s["default"] = a.defaultInt;
      break;
  }
  return s;
}

// Example: read_messages gives "since, from, limit".
std::string joinedNames(const ToolSpec& t) {
  std::string s;
  for (const ArgSpec& a : t.args) {
    if (!s.empty()) s += ", ";
    s += a.name;
  }
  return s;
}

// What a value of the argument must be, for the model.
std::string valueRule(const ArgSpec& a) {
  // Example: limit reads "an integer from 1 to 100", and status reads "one of done, doing,
  // blocked".
  switch (a.kind) {
    case ArgKind::Text:
      return "a string";
    case ArgKind::NonBlank:
      return "a string that is not empty";
    case ArgKind::Choice: {
      std::string words;
      for (const char* c : a.choices) {
        if (!words.empty()) words += ", ";
        words += c;
      }
      return "one of " + words;
    }
    case ArgKind::Integer:
      return "an integer from " + std::to_string(a.min) + " to " + std::to_string(a.max);
  }
  return "";
}

// Judges only a value that is present; a JSON null fits no kind, so checkArgs reports an explicit
// null as a wrong value.
bool fits(const ArgSpec& a, const Value& v) {
  switch (a.kind) {
    case ArgKind::Text:
      return v.is_string();
    case ArgKind::NonBlank:
      // A string that trims to nothing fails.
      return v.is_string() && !text::trim(v.get<std::string>()).empty();
    case ArgKind::Choice:
      if (!v.is_string()) return false;
      for (const char* c : a.choices) {
        if (v.get<std::string>() == c) return true;
      }
      return false;
    case ArgKind::Integer: {
      // Numbers are compared as doubles: 20.0 passes as 20, 20.5 fails at trunc, and NaN or
      // infinity fails at isfinite. With limit, 0 and 101 fail while 1 and 100 pass.
      if (!v.is_number()) return false;
      double d = v.get<double>();
      return std::isfinite(d) && std::trunc(d) == d && d >= static_cast<double>(a.min) &&
             d <= static_cast<double>(a.max);
    }
  }
  return false;
}

}  // namespace

// C++ static initialization runs buildTable once, even when several threads make the first call
// together. The table then lives for the whole process, so the ToolSpec pointers that findTool
// returns, and that calls keep in their heads, stay valid.
const std::vector<ToolSpec>& toolTable() {
  static const std::vector<ToolSpec> table = buildTable();
  return table;
}

// A tool that writes is found only when readOnly is false; server.cpp calls this again with false
// to tell a hidden tool from an unknown one.
const ToolSpec* findTool(std::string_view name, bool readOnly) {
  for (const ToolSpec& t : toolTable()) {
    if (name == t.name && (t.readOnly || !readOnly)) return &t;
  }
  return nullptr;
}

Value toolEntry(const ToolSpec& t) {
  Value properties = Value::object();
  Value required = Value::array();
  for (const ArgSpec& a : t.args) {
    properties[a.name] = argSchema(a);
    if (a.required) required.push_back(a.name);
  }
  Value input = Value::object();
  input["type"] = "object";
  input["properties"] = properties;
  if (!required.empty()) input["required"] = required;
  // additionalProperties false matches checkArgs, which refuses any argument name that is not in
  // t.args.
  input["additionalProperties"] = false;
  Value annotations = Value::object();
  // Example: read_messages and wait_for_messages are readOnly but also marksRead, so they report
  // false; whoami reports true.
  annotations["readOnlyHint"] = t.readOnly && !t.marksRead;
  annotations["destructiveHint"] = t.destructive;
  annotations["idempotentHint"] = t.idempotent;
  annotations["openWorldHint"] = true;
  Value e = Value::object();
  e["name"] = t.name;
  e["title"] = t.title;
  e["description"] = t.description;
  e["inputSchema"] = input;
  e["outputSchema"] = t.outputSchema;
  e["annotations"] = annotations;
  return e;
}

// Uses the same filter as findTool, so every tool listed can be found for a call and no other can.
Value toolList(bool readOnly) {
  Value tools = Value::array();
  for (const ToolSpec& t : toolTable()) {
    if (t.readOnly || !readOnly) tools.push_back(toolEntry(t));
  }
  Value r = Value::object();
  r["tools"] = tools;
  return r;
}

// An absent arguments member (null) counts as no arguments. The checks run in this order: the
// type, then unknown names, then each spec in table order. So the problem reported is the first
// unknown name, else the first spec that fails.
bool checkArgs(const ToolSpec& t, const Value& args, std::string* problem) {
  if (!args.is_null() && !args.is_object()) {
    *problem = "arguments must be an object";
    return false;
  }
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      bool known = false;
      for (const ArgSpec& a : t.args) known = known || it.key() == a.name;
      if (known) continue;
      *problem = "unknown argument `" + it.key() + "`: " +
                 (t.args.empty() ? std::string("this tool takes no arguments")
                                 : "this tool takes " + joinedNames(t));
      return false;
    }
  }
  for (const ArgSpec& a : t.args) {
    const Value& v = json::member(args, a.name);
    // An argument counts as absent only when its name is missing; an explicit null is present and
    // goes on to fits, which rejects it. An absent optional argument is skipped here.
    if (v.is_null() && !(args.is_object() && args.contains(a.name))) {
      if (!a.required) continue;
      *problem = "`" + std::string(a.name) + "` is required: " + valueRule(a);
      return false;
    }
    if (!fits(a, v)) {
      *problem = "`" + std::string(a.name) + "` must be " + valueRule(a);
      return false;
    }
  }
  return true;
}

// Returns an empty string when the argument is absent or not a string.
std::string textArg(const Value& args, const char* name) {
  const Value& v = json::member(args, name);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The cast truncates toward zero. After checkArgs an integer argument is already whole and in
// range, so def, which comes from the caller and not from the spec's defaultInt, applies only when
// the argument is absent.
std::int64_t intArg(const Value& args, const char* name, std::int64_t def) {
  const Value& v = json::member(args, name);
  return v.is_number() ? static_cast<std::int64_t>(v.get<double>()) : def;
}

}  // namespace mcp
