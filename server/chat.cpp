#include <cstdint>
#include <ctime>

#include "server/handlers.h"
#include "server/http_layer.h"
#include "server/toolkit.h"
#include "text/utf8.h"

namespace server {

namespace {

constexpr std::size_t MaxText = 4000;

// What say and report have in common: the recipient, who must be a friend, and the text.
struct Outgoing {
  std::string to, text, task, status;
};

// Checks an outgoing message and stores it; answers the request either way.
void deliver(Store& store, const User& me, const Outgoing& o, const char* kind, Response& res) {
  std::string err;
  User to;
  bool found = false;
  if (!store.findUser(o.to, &to, nullptr, &found, &err)) return storeFailed(res, err);
  if (!found) return sendError(res, 404, "找不到这个用户");
  bool friends = false;
  if (!store.areFriends(me.id, to.id, &friends, &err)) return storeFailed(res, err);
  if (!friends) return sendError(res, 403, "先加好友再说话");
  Message m;
  m.from = me;
  m.toName = to.username;
  m.kind = kind;
  m.content = o.text;
  m.task = o.task;
  m.status = o.status;
  // The length the message will have in an inbox answer, with the longest id it could get.
  m.id = INT64_MAX;
  m.at = static_cast<std::int64_t>(std::time(nullptr));
  std::size_t size = messageText(m).size();
  bool tooFast = false;
  if (!store.addMessage(&m, to.id, size, &tooFast, &err)) return storeFailed(res, err);
  if (tooFast) return answerStatus(res, 429);
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["message"] = messageJSON(m);
  sendJSON(res, 200, v);
}

// Reads to, text and task; false with the reason in *msg. emptyText is the complaint for no text.
bool readOutgoing(const json::Value& body, Outgoing* o, const char* emptyText, std::string* msg) {
  if (!textMember(body, "to", true, &o->to, msg) || !textMember(body, "text", true, &o->text, msg) ||
      !textMember(body, "task", false, &o->task, msg)) {
    return false;
  }
  o->to = bareName(o->to);
  o->task = text::trim(o->task);
  if (o->to.empty()) {
    *msg = "发给谁？to 不能是空的";
  } else if (text::trim(o->text).empty()) {
    *msg = emptyText;
  } else if (text::codePoints(o->text) > MaxText) {
    *msg = "内容太长了（最多 4000 个字）";
  } else if (text::codePoints(o->task) > 100) {
    *msg = "task 太长了（最多 100 个字）";
  } else {
    return true;
  }
  return false;
}

// The longest an inbox request may wait for a message, in seconds.
constexpr std::int64_t MaxWait = 25;

// Where an inbox request starts, after an id cursor or since a second, and how long it may wait.
struct InboxQuery {
  bool byId = false;
  std::int64_t after = 0, since = 0, wait = 0;
};

// Reads after, wait and since; false with the reason in *msg.
bool readInboxQuery(const Request& req, InboxQuery* q, std::string* msg) {
  bool after = false, wait = false, since = false;
  std::string cursor = queryParam(req, "after", &after);
  queryParam(req, "wait", &wait);
  queryParam(req, "since", &since);
  q->since = static_cast<std::int64_t>(std::time(nullptr)) - 86400;
  if (after && !parseMessageId(text::trim(cursor), &q->after)) {
    *msg = "after 得是上一次 inbox 答复里的 next";
  } else if (after && since) {
    *msg = "after 和 since 只能用一个";
  } else if (wait && !after) {
    *msg = "wait 只能和 after 一起用";
  } else if (wait && (!integerParam(req, "wait", &q->wait) || q->wait < 1 || q->wait > MaxWait)) {
    *msg = "wait 得是 1 到 " + std::to_string(MaxWait) + " 的整数（秒）";
  } else if (!integerParam(req, "since", &q->since)) {
    *msg = "since 得是 Unix 秒（整数）";
  } else {
    q->byId = after;
    return true;
  }
  return false;
}

}  // namespace

void handleSay(Store& store, const User& me, const Request& req, Response& res) {
  json::Value body;
  if (!readBody(req, res, &body)) return;
  Outgoing o;
  std::string msg;
  if (!readOutgoing(body, &o, "内容不能是空的", &msg)) return sendError(res, 400, msg);
  deliver(store, me, o, "say", res);
}

void handleReport(Store& store, const User& me, const Request& req, Response& res) {
  json::Value body;
  if (!readBody(req, res, &body)) return;
  Outgoing o;
  std::string msg;
  if (!textMember(body, "status", false, &o.status, &msg)) return sendError(res, 400, msg);
  if (!readOutgoing(body, &o, "汇报得写结果（内容不能是空的）", &msg)) return sendError(res, 400, msg);
  if (o.task.empty()) return sendError(res, 400, "汇报得写任务名（task）");
  o.status = text::trim(o.status);
  if (o.status.empty()) o.status = "done";
  if (text::codePoints(o.status) > 32) return sendError(res, 400, "status 太长了（最多 32 个字）");
  deliver(store, me, o, "report", res);
}

void handleThreads(Store& store, const User& me, const Request&, Response& res) {
  std::string err;
  std::vector<Thread> threads;
  std::int64_t now = 0;
  if (!store.threads(me.id, &threads, &now, &err)) return storeFailed(res, err);
  json::Value list = json::Value::array();
  for (const Thread& t : threads) {
    json::Value v = json::Value::object();
    v["peer"] = t.peer.username;
    v["nickname"] = t.peer.nickname;
    v["isBot"] = t.peer.isBot;
    v["last"] = t.last;
    v["at"] = static_cast<double>(t.lastAt);
    v["unread"] = static_cast<double>(t.unread);
    v["charId"] = charId(me.username, t.peer.username);
    list.push_back(v);
  }
  json::Value v = json::Value::object();
  v["threads"] = list;
  v["now"] = static_cast<double>(now);
  sendJSON(res, 200, v);
}

int inboxHold(const Request& req) {
  InboxQuery q;
  std::string msg;
  // A request that is refused is answered at once, by the handler.
  return readInboxQuery(req, &q, &msg) ? static_cast<int>(q.wait) : 0;
}

void handleInbox(Store& store, const User& me, const Request& req, Response& res) {
  std::string err;
  InboxQuery q;
  std::string msg;
  if (!readInboxQuery(req, &q, &msg)) return sendError(res, 400, msg);
  std::int64_t fromId = 0;
  std::string to = bareName(queryParam(req, "to"));
  if (!to.empty()) {
    User peer;
    bool found = false;
    if (!store.findUser(to, &peer, nullptr, &found, &err)) return storeFailed(res, err);
    if (!found) return sendError(res, 404, "找不到这个用户");
    fromId = peer.id;
  }
  // Each message is written once, as the page is measured, and the answer is put together from
  // the pieces (byte for byte what writing the whole object would give).
  std::vector<std::string> pieces;
  auto sized = [&pieces](const Message& m) {
    pieces.push_back(messageText(m));
    return pieces.back().size();
  };
  std::vector<Message> messages;
  std::int64_t now = 0, next = 0;
  bool read = q.byId ? store.inboxAfter(me.id, q.after, fromId, sized, &messages, &now, &next, &err)
                     : store.inbox(me.id, q.since, fromId, sized, &messages, &now, &next, &err);
  if (!read) return storeFailed(res, err);
  if (req.mayHold && messages.empty()) {
    res.held = true;
    return;
  }
  pieces.resize(messages.size());
  std::string body = "{\"messages\":[";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) body += ',';
    body += pieces[i];
  }
  body += "],\"next\":" + json::writeCompact(json::Value(messageId(next)));
  body += ",\"now\":" + json::formatNumber(static_cast<double>(now));
  body += req.waited ? ",\"waited\":true}" : "}";
  res.status = 200;
  res.body = std::move(body);
}

}  // namespace server
