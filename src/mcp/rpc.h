#pragma once
// JSON-RPC 2.0 messages: what a line holds, and the answers and notifications written back.
#include <string>
#include <string_view>

#include "json/json.h"

namespace mcp {

using json::Value;

inline constexpr int ParseError = -32700;
inline constexpr int InvalidRequest = -32600;
inline constexpr int MethodNotFound = -32601;
inline constexpr int InvalidParams = -32602;
inline constexpr int UnsupportedProtocolVersion = -32022;

// One line of input, read.
struct Incoming {
  enum class Kind { Request, Notification, Response, Invalid, Unparseable };
  Kind kind = Kind::Invalid;
  bool hasId = false;  // an id of a valid type was read (also for Invalid, to echo it)
  Value id;            // a string or an integer of at most 2^53 - 1 either side of 0
  std::string method;
  Value params;         // an object, or null when absent
  std::string problem;  // for Invalid: what is wrong
};

// Reads one line: a request (id and method), a notification (method, no id), a response of the
// peer (id and result or error, ignored by the caller), or what is wrong with it. A line that is
// not valid UTF-8 is Unparseable.
Incoming readMessage(std::string_view line);

// {"jsonrpc":"2.0","id":id,"result":result}.
Value resultMessage(const Value& id, Value result);
// An error answer; without an id (nullptr or null) it has no id member. data, when given, is the
// error's data member.
Value errorMessage(const Value* id, int code, std::string_view message, const Value* data = nullptr);
// {"jsonrpc":"2.0","method":method,"params":params}.
Value notificationMessage(std::string_view method, Value params);

// The key under which a request id is kept: its compact form, so that "1" and 1 differ.
std::string idKey(const Value& id);

}  // namespace mcp
