/*
 * Serves the search, friends-list and add-friend endpoints. Each one checks its input, calls the
 * store, and answers with contacts turned into JSON by contactJSON. A store failure goes to
 * storeFailed, and a bad input gets a 400 or 404 error with a message.
 */
#include "server/handlers.h"
#include "server/toolkit.h"
#include "text/utf8.h"

namespace server {

namespace {

// A contact is the userJSON form of its user plus the caller's relation to it: isFriend and rel.
json::Value contactJSON(const Contact& c) {
  json::Value v = userJSON(c.user);
  v["isFriend"] = c.isFriend;
  v["rel"] = c.rel;
  return v;
}

}  // namespace

void handleSearch(Store& store, const User& me, const Request& req, Response& res) {
  std::string err;
  std::string q = bareName(queryParam(req, "q"));
  if (q.empty()) return sendError(res, 400, "要搜什么？q 不能是空的");
  // The limit counts code points, not bytes, so 64 Chinese characters pass at 192 UTF-8 bytes.
  if (text::codePoints(q) > 64) return sendError(res, 400, "搜的字太长了（最多 64 个字）");
  std::vector<Contact> hits;
  if (!store.search(me.id, q, &hits, &err)) return storeFailed(res, err);
  json::Value users = json::Value::array();
  for (const Contact& c : hits) users.push_back(contactJSON(c));
  json::Value v = json::Value::object();
  v["users"] = users;
  sendJSON(res, 200, v);
}

void handleFriendsList(Store& store, const User& me, const Request&, Response& res) {
  std::string err;
  std::vector<Contact> friends;
  if (!store.friendsOf(me.id, &friends, &err)) return storeFailed(res, err);
  json::Value list = json::Value::array();
  for (const Contact& c : friends) list.push_back(contactJSON(c));
  json::Value v = json::Value::object();
  v["friends"] = list;
  sendJSON(res, 200, v);
}

void handleFriendsAdd(Store& store, const User& me, const Request& req, Response& res) {
  std::string err, msg;
  json::Value body;
  if (!readBody(req, res, &body)) return;
  std::string id, rel;
  if (!textMember(body, "userId", true, &id, &msg) || !textMember(body, "rel", false, &rel, &msg)) {
    return sendError(res, 400, msg);
  }
  rel = text::trim(rel);
  if (text::codePoints(rel) > 20) return sendError(res, 400, "关系太长了（最多 20 个字）");
  std::int64_t friendId = parseUserId(text::trim(id));
  User other;
  bool found = false;
  // An id that parses to 0 skips the lookup, so found stays false and the answer is 404.
  if (friendId != 0 && !store.userById(friendId, &other, &found, &err)) return storeFailed(res, err);
  if (!found) return sendError(res, 404, "找不到这个用户");
  if (other.id == me.id) return sendError(res, 400, "不能加自己为好友");
  bool already = false;
  if (!store.addFriend(me.id, other.id, rel, &already, &err)) return storeFailed(res, err);
  std::vector<Contact> friends;
  if (!store.friendsOf(me.id, &friends, &err)) return storeFailed(res, err);
  // This is built from the looked-up user, the sent rel and true. If the caller's friend list has
  // this user, the stored entry replaces it, so the answer shows what the store holds.
  Contact added{other, rel, true};
  for (const Contact& c : friends) {
    if (c.user.id == other.id) added = c;
  }
  json::Value v = json::Value::object();
  v["friend"] = contactJSON(added);
  v["already"] = already;
  sendJSON(res, 200, v);
}

}  // namespace server
