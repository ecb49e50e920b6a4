/*
 * Turns service answers into changes to the config record and wraps the inbox requests. Requests
 * go through c.doRequest, using paths from client::service and an optional scope, and answers are
 * read as JSON members. Inbox polling works as a loop: a caller keeps an InboxCursor, calls
 * fetchInboxFrom, then passes the answer to advanceInboxCursor. The first request uses the since
 * seconds, and later ones use next once a server has offered it. Login and registration write the
 * token only after checking it, and names only when the answer's user is an object.
 */
#include "steps/steps.h"

#include <algorithm>

#include "client/service.h"
#include "text/casefold.h"

namespace steps {

namespace {

// The names of the account in an answer's user member, when that is an object.
bool takeUser(const json::Value& answer, config::cfg* c) {
  const json::Value& user = json::member(answer, "user");
  if (!user.is_object()) return false;
  c->User = json::str(json::member(user, "username"));
  c->Nick = json::str(json::member(user, "nickname"));
  return true;
}

}  // namespace

std::string targetName(std::string_view s) {
  // Only one '@' is removed: "@@bob" gives "@bob".
  if (!s.empty() && s.front() == '@') s.remove_prefix(1);
  return std::string(s);
}

bool takeRegistration(const json::Value& answer, config::cfg* c) {
  std::string token = json::str(json::member(answer, "token"));
  // Returning before any write is what keeps *c untouched when the token is empty.
  if (token.empty()) return false;
  c->Token = std::move(token);
  // IsBot is set only when user is an object; otherwise it keeps its earlier value.
  if (takeUser(answer, c)) c->IsBot = true;
  return true;
}

bool takeLogin(const json::Value& answer, config::cfg* c) {
  std::string token = json::str(json::member(answer, "token"));
  if (token.empty()) return false;
  c->Token = std::move(token);
  if (takeUser(answer, c)) c->IsBot = json::isTrue(json::member(json::member(answer, "user"), "isBot"));
  return true;
}

const json::Value& takeAccount(const json::Value& answer, config::cfg* c) {
  const json::Value& user = json::member(answer, "user");
  // The returned reference points into answer, so it is valid only as long as answer lives.
  const json::Value& account = user.is_object() ? user : answer;
  c->User = json::str(json::member(account, "username"));
  c->Nick = json::str(json::member(account, "nickname"));
  c->IsBot = json::isTrue(json::member(account, "isBot"));
  return account;
}

bool findUserId(const config::cfg& c, const std::string& target, std::string* userId, std::string* err,
                const client::Scope* scope) {
  // Cleared first, so a failed search or one with no match leaves *userId empty.
  userId->clear();
  json::Value found;
  if (!c.doRequest("GET", client::service::searchPath(target), nullptr, &found, err, nullptr, scope))
    return false;
  // The service adds friends by id, so the exact login name has to be found among the hits first.
  const json::Value& users = json::member(found, "users");
  // An answer with no users list counts as a search with no match, not a failure.
  if (!json::isList(users)) return true;
  for (const json::Value& u : users) {
    if (!u.is_object()) continue;
    // The first hit that case-folds equal to target wins; any later duplicates are ignored.
    if (text::equalFold(json::str(json::member(u, "username")), target)) {
      *userId = json::str(json::member(u, "id"));
      break;
    }
  }
  return true;
}

bool fetchInbox(const config::cfg& c, std::int64_t since, bool onlyFrom, std::string_view name,
                json::Value* answer, std::string* err, long* status, const client::Scope* scope) {
  return c.doRequest("GET", client::service::inboxPath(since, onlyFrom, name), nullptr, answer, err, status,
                     scope);
}

void advanceCursor(const json::Value& answer, std::int64_t* cursor) {
  const json::Value& now = json::member(answer, "now");
  // max keeps the cursor from moving back: with cursor 100 and now 90, it stays 100.
  if (!now.is_null()) *cursor = std::max(*cursor, json::num(now));
}

bool isNextCursor(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char ch : text) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 ch == '-' || ch == '.' || ch == '_' || ch == '~';
    if (!plain) return false;
  }
  return true;
}

std::string nextOf(const json::Value& answer) {
  const json::Value& next = json::member(answer, "next");
  if (!next.is_string()) return "";
  const std::string& s = next.get_ref<const std::string&>();
  return isNextCursor(s) ? s : "";
}

bool answerWaited(const json::Value& answer) { return json::isTrue(json::member(answer, "waited")); }

bool fetchInboxAfter(const config::cfg& c, std::string_view next, int waitSeconds, bool onlyFrom,
                     std::string_view name, json::Value* answer, std::string* err, long* status,
                     const client::Scope* scope) {
  // An out-of-range wait is clamped rather than refused: 40 becomes 25 and -3 becomes 0.
  int wait = std::clamp(waitSeconds, 0, LongestWait);
  return c.doRequest("GET", client::service::inboxAfterPath(next, wait, onlyFrom, name), nullptr, answer, err,
                     status, scope);
}

bool fetchInboxFrom(const config::cfg& c, const InboxCursor& from, int waitSeconds, bool onlyFrom,
                    std::string_view name, json::Value* answer, std::string* err, long* status,
                    const client::Scope* scope) {
  // An empty next means no server has offered an id cursor yet, so the since form is used and
  // waitSeconds plays no part.
  if (from.next.empty()) return fetchInbox(c, from.since, onlyFrom, name, answer, err, status, scope);
  return fetchInboxAfter(c, from.next, waitSeconds, onlyFrom, name, answer, err, status, scope);
}

void advanceInboxCursor(const json::Value& answer, InboxCursor* cursor) {
  advanceCursor(answer, &cursor->since);
  std::string next = nextOf(answer);
  // An answer without a valid next keeps the earlier id cursor rather than falling back to since.
  if (!next.empty()) cursor->next = std::move(next);
}

std::int64_t serviceNow(const config::cfg& c, std::int64_t now, const client::Scope* scope) {
  json::Value ans;
  std::string err;
  // The error text and status are discarded; any failure simply falls back to the caller's now.
  if (c.doRequest("GET", client::service::ThreadsPath, nullptr, &ans, &err, nullptr, scope)) {
    std::int64_t at = json::num(json::member(ans, "now"));
    // A now of 0 is treated the same as a missing value.
    if (at != 0) return at;
  }
  return now;
}

}  // namespace steps
