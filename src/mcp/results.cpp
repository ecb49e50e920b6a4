/*
 * Shapes the service's JSON answers into tool results: the copy helpers keep a field only when its
 * type fits, userValue, threadValue and messageValue build one object each, and listOf applies one
 * of them to each object of a list. A cursor, written as second:handed with an optional :next
 * part, records where an inbox read stopped; cutPage skips what it says was already handed, cuts
 * at the limit and builds the next one.
 */
#include "mcp/results.h"

#include "steps/steps.h"
#include "text/integer.h"

namespace mcp {

namespace {

// Names may come as strings or numbers.
bool nameLike(const Value& v) { return v.is_string() || v.is_number(); }

// Times and counts may come as numbers or decimal strings.
bool integerLike(const Value& v) {
  // n only lets parseInt64 validate the string; its value is discarded.
  std::int64_t n = 0;
  return v.is_number() || (v.is_string() && text::parseInt64(v.get<std::string>(), &n));
}

void copyName(const Value& from, Value* to, const char* key) {
  const Value& v = json::member(from, key);
  // A numeric name is stored as the string that json::str makes of it.
  if (nameLike(v)) (*to)[key] = json::str(v);
}

void copyString(const Value& from, Value* to, const char* key) {
  const Value& v = json::member(from, key);
  if (v.is_string()) (*to)[key] = v;
}

void copyBool(const Value& from, Value* to, const char* key) {
  const Value& v = json::member(from, key);
  if (v.is_boolean()) (*to)[key] = v;
}

void copyInteger(const Value& from, Value* to, const char* key) {
  const Value& v = json::member(from, key);
  if (integerLike(v)) (*to)[key] = json::num(v);
}

}  // namespace

std::string formatCursor(const Cursor& c) {
  // Cursor{1797456729, 3} with no next part gives "1797456729:3".
  std::string s = std::to_string(c.second) + ":" + std::to_string(c.handed);
  if (!c.next.empty()) s += ":" + c.next;
  return s;
}

bool parseCursor(std::string_view text, Cursor* out) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  Cursor c;
  // Only the first colon of the rest splits off the next part, so that part may itself contain
  // colons.
  std::string_view handed = text.substr(colon + 1);
  std::size_t idColon = handed.find(':');
  if (idColon != std::string_view::npos) {
    Value id = Value::object();
    id["next"] = std::string(handed.substr(idColon + 1));
    c.next = steps::nextOf(id);
    // The next part is read through steps::nextOf as if it were an answer's "next" member; an
    // empty result rejects the whole cursor.
    if (c.next.empty()) return false;
    handed = handed.substr(0, idColon);
  }
  // "abc:2" fails the parse and "5:-1" fails the sign check.
  if (!text::parseInt64(text.substr(0, colon), &c.second) || !text::parseInt64(handed, &c.handed) ||
      c.handed < 0) {
    return false;
  }
  *out = c;
  return true;
}

Page cutPage(const Value& answer, const Cursor& from, std::int64_t limit) {
  Page p;
  // Only messages in from.second are skipped, and only the first handed of them.
  std::int64_t skip = from.handed;
  Cursor last = from;  // the second of the last message handed on, and how many of it
  const Value& list = json::member(answer, "messages");
  if (json::isList(list)) {
    for (const Value& m : list) {
      if (!m.is_object()) continue;
      std::int64_t at = json::num(json::member(m, "at"));
      if (skip > 0 && at == from.second) {
        --skip;
        continue;
      }
      // The limit is checked before a message is added, so more is set only when one beyond it
      // exists: limit 2 and three new messages push two and stop at the third.
      if (static_cast<std::int64_t>(p.messages.size()) >= limit) {
        p.more = true;
        break;
      }
      p.messages.push_back(messageValue(m));
      // From {100,1} with messages at 100, 100, 101: the first is skipped, the second makes last
      // {100,2}, the third {101,1}.
      if (at == last.second) {
        ++last.handed;
      } else {
        last = Cursor{at, 1};
      }
    }
  }
  p.next = last;
  // The service's next part is carried only when no message was left out.
  p.next.next = p.more ? "" : steps::nextOf(answer);
  const Value& now = json::member(answer, "now");
  if (!p.more && !now.is_null()) {
    std::int64_t n = json::num(now);
    // Seconds before the service's now are closed; the second of the last message may still fill.
    if (n > last.second) p.next = Cursor{n, 0, p.next.next};
  }
  return p;
}

Value userValue(const Value& u) {
  Value v = Value::object();
  copyName(u, &v, "username");
  copyString(u, &v, "nickname");
  copyBool(u, &v, "isBot");
  copyBool(u, &v, "isFriend");
  copyString(u, &v, "botAbout");
  copyString(u, &v, "rel");
  return v;
}

Value threadValue(const Value& t) {
  Value v = Value::object();
  copyName(t, &v, "peer");
  copyString(t, &v, "last");
  copyInteger(t, &v, "unread");
  copyBool(t, &v, "isBot");
  return v;
}

Value messageValue(const Value& m) {
  Value v = m;
  for (const char* key : {"name", "content", "charId", "kind", "task", "status"}) {
    // A field of the wrong type is removed, not converted; fields not listed pass through
    // unchanged.
    if (v.contains(key) && !v[key].is_string()) v.erase(key);
  }
  for (const char* key : {"id", "from", "to"}) {
    if (!v.contains(key)) continue;
    if (nameLike(v[key])) {
      v[key] = json::str(v[key]);
    } else {
      v.erase(key);
    }
  }
  if (v.contains("isBot") && !v["isBot"].is_boolean()) v.erase("isBot");
  if (v.contains("at")) {
    if (integerLike(v["at"])) {
      v["at"] = json::num(v["at"]);
    } else {
      v.erase("at");
    }
  }
  return v;
}

Value listOf(const Value& list, Value (*shape)(const Value&)) {
  Value out = Value::array();
  if (!json::isList(list)) return out;
  for (const Value& e : list) {
    // Elements that are not objects are dropped, and a value that is not a list gives an empty
    // array.
    if (e.is_object()) out.push_back(shape(e));
  }
  return out;
}

}  // namespace mcp
