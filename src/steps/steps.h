#pragma once
// The steps that the commands and the agent mode share: names, the record updates of a login, the
// exact-name lookup of add, and the inbox poll with its cursor. They return values and an error;
// the texts and the printing stay with their callers.
#include <cstdint>
#include <string>
#include <string_view>

#include "client/request.h"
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
// true with *userId empty when there is none, false and *err when the search failed. The exchanges
// of these steps go in scope (none: the run's shared handle and no cancel).
bool findUserId(const config::cfg& c, const std::string& target, std::string* userId, std::string* err,
                const client::Scope* scope = nullptr);

// GET the inbox from since on (only from name when onlyFrom); false and *err when it failed.
// *status, when given, gets the HTTP status.
bool fetchInbox(const config::cfg& c, std::int64_t since, bool onlyFrom, std::string_view name,
                json::Value* answer, std::string* err, long* status = nullptr,
                const client::Scope* scope = nullptr);

// Moves *cursor to the answer's now when that is later; a missing now leaves it.
void advanceCursor(const json::Value& answer, std::int64_t* cursor);

// The longest wait, in seconds, an inbox request may ask a server that offers the id cursor for.
inline constexpr int LongestWait = 25;

// The answer's top-level next, the id cursor a server may offer: its text when it is a string of 1
// to 64 characters, each a letter, a digit or one of -._~ (so it is safe in a URL, a line of a file
// and a cursor of the agent mode); empty otherwise, and then the since form goes on.
std::string nextOf(const json::Value& answer);
// Whether text has the form nextOf accepts (for an id cursor read back from a file).
bool isNextCursor(std::string_view text);

// Whether the answer says that its request waited on the server (its waited member is true): one
// that did not, asked to wait and empty, was answered at once because the server would not wait.
bool answerWaited(const json::Value& answer);

// GET the inbox after the id cursor next (from nextOf of an earlier answer), only from name when
// onlyFrom; with waitSeconds in 1..LongestWait the server holds the request until a message comes
// or that many seconds pass (0: it answers at once). The client's time limit (120 s) is above the
// longest wait. false and *err when it failed; *status, when given, gets the HTTP status.
bool fetchInboxAfter(const config::cfg& c, std::string_view next, int waitSeconds, bool onlyFrom,
                     std::string_view name, json::Value* answer, std::string* err, long* status = nullptr,
                     const client::Scope* scope = nullptr);

// Where an inbox reader stands: seconds for the since form, and the id cursor once a server offered
// one (empty before, and always against a server that offers none).
struct InboxCursor {
  std::int64_t since = 0;
  std::string next;
};

// GET the inbox from the cursor: after its next (waiting as fetchInboxAfter) when it has one, else
// from its seconds as fetchInbox (waitSeconds unused then).
bool fetchInboxFrom(const config::cfg& c, const InboxCursor& from, int waitSeconds, bool onlyFrom,
                    std::string_view name, json::Value* answer, std::string* err, long* status = nullptr,
                    const client::Scope* scope = nullptr);

// Moves the cursor past an answer: since as advanceCursor, next to nextOf(answer) when that is not
// empty (an answer without one leaves next as it was).
void advanceInboxCursor(const json::Value& answer, InboxCursor* cursor);

// Where watching starts when no since is given: the service's now from the threads list, or now
// when that fails or is 0.
std::int64_t serviceNow(const config::cfg& c, std::int64_t now, const client::Scope* scope = nullptr);

}  // namespace steps
