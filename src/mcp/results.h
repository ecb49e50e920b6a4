#pragma once
// The structured results of the tools, built from the service's answers: users, threads and
// messages with the fields the results name, and the cursor that pages through the inbox.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

namespace mcp {

using json::Value;

// Where reading goes on: a second, and how many messages of that second were already handed on;
// and, from a server that offers one, the id cursor naming the same place.
struct Cursor {
  Cursor(std::int64_t s = 0, std::int64_t h = 0, std::string n = "")
      : second(s), handed(h), next(std::move(n)) {}
  std::int64_t second;
  std::int64_t handed;
  std::string next;
};

// "SECOND:N", or "SECOND:N:NEXT" with the id cursor.
std::string formatCursor(const Cursor& c);
// Reads "SECOND:N" (N not negative) or "SECOND:N:NEXT" (NEXT as the server's next may be); false
// when text is neither.
bool parseCursor(std::string_view text, Cursor* out);

// A page of the inbox: the messages handed on, the cursor after them, whether more are left.
struct Page {
  Value messages = Value::array();
  Cursor next;
  bool more = false;
};

// The messages of an inbox answer read from `from` on: those of from.second already handed on
// skipped, at most limit taken. The next cursor stays at the last message's second while that
// second may still fill (the answer's now is not past it), else moves to now. A page that limit
// did not cut takes the answer's next as its id cursor.
Page cutPage(const Value& answer, const Cursor& from, std::int64_t limit);

// A user as the results show it: username, nickname, isBot, isFriend, botAbout and rel (a
// friend's), each only when the service sent it with a usable type.
Value userValue(const Value& u);
// A thread: peer, last, unread, isBot.
Value threadValue(const Value& t);
// A message as it came, less the known fields of an unexpected type (at read as an integer).
Value messageValue(const Value& m);
// The objects of list (when it is an array) through shape.
Value listOf(const Value& list, Value (*shape)(const Value&));

}  // namespace mcp
