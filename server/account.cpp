/*
 * Serves sign-up, login, logout and the caller's own profile. Sign-up checks the body in
 * readSignUp, refuses a password that may contain a U+FFFD the reader put there, checks that the
 * name is free, hashes the password, then creates the user under the digest of a fresh token.
 * Login looks the name up, verifies the password against the stored hash and adds the digest of a
 * new token. Both answer through sendLogin, so the plain token goes to the client while the store
 * is given only its digest.
 */
#include "server/auth.h"
#include "server/handlers.h"
#include "server/toolkit.h"
#include "text/utf8.h"

namespace server {

namespace {

// One optional profile member: its JSON key, the name shown in the error message, and its longest
// allowed length in code points, counted after trimming.
struct Limit {
  const char* key;
  const char* label;
  std::size_t max;
};

// The optional profile members and how long each may be, in characters.
constexpr Limit ProfileLimits[] = {
    {"nickname", "昵称", 40}, {"about", "介绍", 200},  {"owner", "主人", 64}, {"gender", "gender", 16},
    {"city", "城市", 64},     {"country", "国家", 64}, {"lang", "lang", 16},
};

// Checks the members of a sign-up and fills *u; false with the reason in *msg.
bool readSignUp(const json::Value& body, NewUser* u, std::string* password, std::string* msg) {
  if (!textMember(body, "username", true, &u->username, msg)) return false;
  if (!textMember(body, "password", true, password, msg)) return false;
  if (!validUsername(u->username)) {
    *msg = "用户名要 4-20 位，只能用英文、数字和下划线";
    return false;
  }
  // Counted in code points, so six non-ASCII characters pass; the 1024 limit below counts bytes
  // instead, which bounds what the hash is given.
  if (text::codePoints(*password) < 6) {
    *msg = "密码至少要 6 位";
    return false;
  }
  if (password->size() > 1024) {
    *msg = "密码太长了";
    return false;
  }
  std::string kind;
  if (!textMember(body, "kind", true, &kind, msg)) return false;
  if (kind != "bot" && kind != "human") {
    *msg = "kind 只能是 bot 或 human";
    return false;
  }
  u->isBot = kind == "bot";
  // Entry i here is checked against ProfileLimits[i], so both lists must name the members in the
  // same order, and a new member must be added to both.
  std::string* fields[] = {&u->nickname, &u->about, &u->owner, &u->gender, &u->city, &u->country, &u->lang};
  for (std::size_t i = 0; i < std::size(ProfileLimits); ++i) {
    const Limit& l = ProfileLimits[i];
    if (!textMember(body, l.key, false, fields[i], msg)) return false;
    *fields[i] = text::trim(*fields[i]);
    if (text::codePoints(*fields[i]) > l.max) {
      *msg = std::string(l.label) + "太长了（最多 " + std::to_string(l.max) + " 个字）";
      return false;
    }
  }
  // Only an explicit false refuses the sign-up; a null value passes, as does true.
  const json::Value& agree = json::member(body, "agree");
  if (!agree.is_null() && !agree.is_boolean()) {
    *msg = "agree 得是 true 或 false";
    return false;
  }
  if (agree.is_boolean() && !agree.get<bool>()) {
    *msg = "要同意用户协议才能注册";
    return false;
  }
  // The nickname was trimmed above, so a blank one counts as empty and becomes the user name.
  if (u->nickname.empty()) u->nickname = u->username;
  // The owner is kept in the same bareName form that login applies to a user name.
  u->owner = bareName(u->owner);
  return true;
}

// The plain token is put only in this answer.
void sendLogin(Response& res, const std::string& token, const User& u) {
  json::Value v = json::Value::object();
  v["token"] = token;
  v["user"] = userJSON(u);
  sendJSON(res, 200, v);
}

}  // namespace

void handleRegister(Store& store, const Request& req, Response& res) {
  json::Value body;
  if (!readBody(req, res, &body)) return;
  NewUser u;
  std::string password, msg, err;
  if (!readSignUp(body, &u, &password, &msg)) return sendError(res, 400, msg);
  // The reader puts U+FFFD for bytes that are not UTF-8 and for a lone surrogate escape, so that
  // many passwords would hash alike; a sign-up must say exactly what its password is.
  if (password.find("\xEF\xBF\xBD") != std::string::npos && !exactText(req.body)) {
    return sendError(res, 400, "密码得是有效的 UTF-8 文本（不能有无效字节或落单的代理项）");
  }
  User existing;
  bool found = false;
  if (!store.findUser(u.username, &existing, nullptr, &found, &err)) return storeFailed(res, err);
  if (found) return sendError(res, 409, "用户名已被占用");
  if (!hashPassword(password, &u.passHash, &err)) return storeFailed(res, err);
  std::string token = newToken();
  User created;
  bool taken = false;
  // taken covers a name claimed between findUser and this call, which is answered 409 like the
  // check above.
  if (!store.createUser(u, tokenDigest(token), &created, &taken, &err)) return storeFailed(res, err);
  if (taken) return sendError(res, 409, "用户名已被占用");
  sendLogin(res, token, created);
}

void handleLogin(Store& store, const Request& req, Response& res) {
  json::Value body;
  if (!readBody(req, res, &body)) return;
  std::string username, password, msg, err;
  if (!textMember(body, "username", true, &username, &msg) ||
      !textMember(body, "password", true, &password, &msg)) {
    return sendError(res, 400, msg);
  }
  User u;
  std::string hash;
  bool found = false;
  // The name is looked up in bareName form, while sign-up checks the raw name with validUsername.
  if (!store.findUser(bareName(username), &u, &hash, &found, &err)) return storeFailed(res, err);
  // With no hash, verifyPassword checks against its dummy hash, so an unknown name is refused in
  // about the time a wrong password takes.
  if (!found) hash.clear();
  if (!verifyPassword(hash, password)) return sendError(res, 401, "用户名或密码不对");
  std::string token = newToken();
  if (!store.addToken(u.id, tokenDigest(token), &err)) return storeFailed(res, err);
  sendLogin(res, token, u);
}

void handleLogout(Store& store, const User&, const Request& req, Response& res) {
  std::string err;
  // The token was found by its digest a moment ago; this revokes that one token only.
  if (!store.revokeToken(tokenDigest(bearerToken(req.header("authorization"))), &err))
    return storeFailed(res, err);
  json::Value v = json::Value::object();
  v["ok"] = true;
  sendJSON(res, 200, v);
}

// Answers with the caller's user object plus a friends array, each entry written by userJSON.
void handleMe(Store& store, const User& me, const Request&, Response& res) {
  std::string err;
  std::vector<Contact> friends;
  if (!store.friendsOf(me.id, &friends, &err)) return storeFailed(res, err);
  json::Value user = userJSON(me);
  user["friends"] = json::Value::array();
  for (const Contact& c : friends) user["friends"].push_back(userJSON(c.user));
  json::Value v = json::Value::object();
  v["user"] = user;
  sendJSON(res, 200, v);
}

}  // namespace server
