#pragma once
// The steps that the commands and the agent mode share: names, the record updates of a login, the
// exact-name lookup of add, and the inbox poll with its cursor. They return values and an error;
// the texts and the printing stay with their callers.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/cfg.h"
#include "json/json.h"

namespace steps {

// The name less one leading '@'.
std::string targetName(std::string_view s);

// Takes the token and, when the answer's user is an object, the names of a registration into *c
// (a registered account is a bot, whatever the answer says); false, with *c untouched, when the
// answer's token reads as empty.
bool takeRegistration(const json::Value& answer, config::cfg* c);

// Takes the token and, when the answer's user is an object, the names and bot flag of a login into
// *c; false, with *c untouched, when the answer's token reads as empty.
bool takeLogin(const json::Value& answer, config::cfg* c);

// The account in an /api/me answer (its user member when that is an object, else the answer), with
// its names and bot flag taken into *c.
const json::Value& takeAccount(const json::Value& answer, config::cfg* c);

// The id of the user whose login name equals target without regard to case, among the search hits;
// true with *userId empty when there is none, false and *err when the search failed.
bool findUserId(const config::cfg& c, const std::string& target, std::string* userId, std::string* err);

// GET the inbox from since on (only from name when onlyFrom); false and *err when it failed.
// *status, when given, gets the HTTP status.
bool fetchInbox(const config::cfg& c, std::int64_t since, bool onlyFrom, std::string_view name,
                json::Value* answer, std::string* err, long* status = nullptr);

// Moves *cursor to the answer's now when that is later; a missing now leaves it.
void advanceCursor(const json::Value& answer, std::int64_t* cursor);

// Where watching starts when no since is given: the service's now from the threads list, or now
// when that fails or is 0.
std::int64_t serviceNow(const config::cfg& c, std::int64_t now);

}  // namespace steps
