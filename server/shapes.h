#pragma once
// The JSON shapes of the answers: public ids, conversation ids, and users and messages as the
// answers show them.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"
#include "server/store.h"

namespace server {

// The public id of a user, such as u_12.
std::string userId(std::int64_t id);
// The row id in a public id (u_12, or plain 12): digits, no sign; 0 when the text is no id.
std::int64_t parseUserId(std::string_view text);

// The public id of a message, such as m_7, which is also the inbox's id cursor (m_0: before all).
std::string messageId(std::int64_t id);
// The row id in a message id as messageId writes it (m_ and digits, no sign, 0 allowed); false when
// the text is none.
bool parseMessageId(std::string_view text, std::int64_t* id);

// The stable conversation id of two users: dm:, then both folded names sorted, joined by a colon.
std::string charId(std::string_view a, std::string_view b);

// A user as answers show it: id, username, nickname, isBot, botAbout, botOwner.
json::Value userJSON(const User& u);
// A message as its recipient reads it.
json::Value messageJSON(const Message& m);
// writeCompact(messageJSON(m)), byte for byte, written without building the value (inbox pages).
std::string messageText(const Message& m);

}  // namespace server
