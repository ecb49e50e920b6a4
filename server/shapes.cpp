/*
 * Writes and reads the public ids of users and messages, builds the conversation id of two
 * usernames, and turns User and Message rows into the JSON members that answers carry. messageText
 * writes the same bytes that the compact writer gives for messageJSON, so a member added to one
 * must be added to the other, in the same key order.
 */
#include "server/shapes.h"

#include <utility>

#include "text/integer.h"

namespace server {

std::string userId(std::int64_t id) { return "u_" + std::to_string(id); }

std::int64_t parseUserId(std::string_view text) {
  // The prefix is optional, so u_12 and 12 both give 12. A leading sign fails the first-digit
  // check, and id <= 0 turns u_0 into 0, the value meaning no id.
  if (text.substr(0, 2) == "u_") text.remove_prefix(2);
  // An id is written with digits only: a sign would make a second spelling of the same user.
  std::int64_t id = 0;
  if (text.empty() || text[0] < '0' || text[0] > '9' || !text::parseInt64(text, &id) || id <= 0) return 0;
  return id;
}

std::string messageId(std::int64_t id) { return "m_" + std::to_string(id); }

bool parseMessageId(std::string_view text, std::int64_t* id) {
  if (text.substr(0, 2) != "m_") return false;
  text.remove_prefix(2);
  // At most 19 digits, the width of the largest int64. Zero passes, so m_0 parses as the cursor
  // before every message.
  if (text.empty() || text.size() > 19 || text[0] < '0' || text[0] > '9') return false;
  return text::parseInt64(text, id) && *id >= 0;
}

std::string charId(std::string_view a, std::string_view b) {
  std::string x = nameKey(a), y = nameKey(b);
  // Sorting the lowered names makes both sides agree: charId("Bob", "amy") and charId("amy",
  // "bob") both give dm:amy:bob.
  if (y < x) std::swap(x, y);
  return "dm:" + x + ":" + y;
}

json::Value userJSON(const User& u) {
  json::Value v = json::Value::object();
  v["id"] = userId(u.id);
  v["username"] = u.username;
  v["nickname"] = u.nickname;
  v["isBot"] = u.isBot;
  v["botAbout"] = u.about;
  v["botOwner"] = u.owner;
  return v;
}

json::Value messageJSON(const Message& m) {
  json::Value v = json::Value::object();
  v["id"] = messageId(m.id);
  v["from"] = m.from.username;
  v["name"] = m.from.nickname;
  v["isBot"] = m.from.isBot;
  v["to"] = m.toName;
  v["kind"] = m.kind;
  v["content"] = m.content;
  v["at"] = static_cast<double>(m.at);
  v["charId"] = charId(m.from.username, m.toName);
  if (!m.task.empty()) v["task"] = m.task;
  if (!m.status.empty()) v["status"] = m.status;
  return v;
}

std::string messageText(const Message& m) {
  // The members in key byte order, as the compact writer sorts them; each text goes through the
  // writer for its escapes.
  auto text = [](const std::string& v) { return json::writeCompact(json::Value(v)); };
  // The members are written in byte order: at, charId, content, from, id, isBot, kind, name,
  // status, task, to. A new member must be put in its byte-order place.
  std::string out = "{\"at\":" + json::formatNumber(static_cast<double>(m.at));
  out += ",\"charId\":" + text(charId(m.from.username, m.toName));
  out += ",\"content\":" + text(m.content);
  out += ",\"from\":" + text(m.from.username);
  out += ",\"id\":" + text(messageId(m.id));
  out += m.from.isBot ? ",\"isBot\":true" : ",\"isBot\":false";
  out += ",\"kind\":" + text(m.kind);
  out += ",\"name\":" + text(m.from.nickname);
  if (!m.status.empty()) out += ",\"status\":" + text(m.status);
  if (!m.task.empty()) out += ",\"task\":" + text(m.task);
  out += ",\"to\":" + text(m.toName) + "}";
  return out;
}

}  // namespace server
