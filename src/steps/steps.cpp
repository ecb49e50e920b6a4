#include "steps/steps.h"

#include <algorithm>

#include "client/service.h"
#include "text/casefold.h"

namespace steps {

namespace {

// The names of the account in an answer's user member, when that is an object.
bool takeUser(const client::Value& answer, config::cfg* c) {
  const client::Value& user = client::member(answer, "user");
  if (!user.is_object()) return false;
  c->User = client::str(client::member(user, "username"));
  c->Nick = client::str(client::member(user, "nickname"));
  return true;
}

}  // namespace

std::string targetName(std::string_view s) {
  if (!s.empty() && s.front() == '@') s.remove_prefix(1);
  return std::string(s);
}

void takeRegistration(const client::Value& answer, config::cfg* c) {
  c->Token = client::str(client::member(answer, "token"));
  if (takeUser(answer, c)) c->IsBot = true;
}

void takeLogin(const client::Value& answer, config::cfg* c) {
  c->Token = client::str(client::member(answer, "token"));
  if (takeUser(answer, c)) c->IsBot = client::isTrue(client::member(client::member(answer, "user"), "isBot"));
}

const client::Value& takeAccount(const client::Value& answer, config::cfg* c) {
  const client::Value& user = client::member(answer, "user");
  const client::Value& account = user.is_object() ? user : answer;
  c->User = client::str(client::member(account, "username"));
  c->Nick = client::str(client::member(account, "nickname"));
  c->IsBot = client::isTrue(client::member(account, "isBot"));
  return account;
}

bool findUserId(const config::cfg& c, const std::string& target, std::string* userId, std::string* err) {
  userId->clear();
  client::Value found;
  if (!c.doRequest("GET", client::service::searchPath(target), nullptr, &found, err)) return false;
  // The service adds friends by id, so the exact login name has to be found among the hits first.
  const client::Value& users = client::member(found, "users");
  if (!client::isList(users)) return true;
  for (const client::Value& u : users) {
    if (!u.is_object()) continue;
    if (text::equalFold(client::str(client::member(u, "username")), target)) {
      *userId = client::str(client::member(u, "id"));
      break;
    }
  }
  return true;
}

bool fetchInbox(const config::cfg& c, std::int64_t since, bool onlyFrom, std::string_view name,
                client::Value* answer, std::string* err, long* status) {
  return c.doRequest("GET", client::service::inboxPath(since, onlyFrom, name), nullptr, answer, err, status);
}

void advanceCursor(const client::Value& answer, std::int64_t* cursor) {
  const client::Value& now = client::member(answer, "now");
  if (!now.is_null()) *cursor = std::max(*cursor, client::num(now));
}

std::int64_t serviceNow(const config::cfg& c, std::int64_t now) {
  client::Value ans;
  std::string err;
  if (c.doRequest("GET", client::service::ThreadsPath, nullptr, &ans, &err)) {
    std::int64_t at = client::num(client::member(ans, "now"));
    if (at != 0) return at;
  }
  return now;
}

}  // namespace steps
