#include "server/sql.h"
#include "server/store.h"
#include "server/store_rows.h"

namespace server {

namespace {

constexpr const char* InboxSql =
    "SELECT m.id, m.at, m.kind, m.content, m.task, m.status, "
    "u.id, u.username, u.nickname, u.about, u.owner, u.is_bot "
    "FROM messages m JOIN users u ON u.id = m.from_id "
    "WHERE m.to_id = ?1 AND m.at >= ?2 AND m.at < ?3 AND (?4 = 0 OR m.from_id = ?4) "
    "ORDER BY m.at, m.id LIMIT ?5";

bool readInbox(sqlite3* db, std::int64_t userId, std::int64_t since, std::int64_t before, std::int64_t fromId,
               std::int64_t limit, const std::string& toName, std::vector<Message>* out, std::string* err) {
  Stmt st(db, InboxSql);
  st.bind(1, userId).bind(2, since).bind(3, before).bind(4, fromId).bind(5, limit);
  while (st.step()) {
    Message m;
    m.id = st.integer(0);
    m.at = st.integer(1);
    m.kind = st.text(2);
    m.content = st.text(3);
    m.task = st.text(4);
    m.status = st.text(5);
    m.from = readUser(st, 6);
    m.toName = toName;
    out->push_back(std::move(m));
  }
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  return true;
}

}  // namespace

bool Store::addMessage(Message* m, std::int64_t toId, std::string* err) {
  // The stamp is taken and committed under the lock that inbox() takes before it reads the clock,
  // so no message can appear later with a second that an earlier answer already closed.
  std::lock_guard<std::mutex> lock(mu_);
  Transaction tx(db_);
  if (!tx.begin(err)) return false;
  std::int64_t at = currentSecond();
  Stmt st(db_,
          "INSERT INTO messages (from_id, to_id, kind, content, task, status, at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  st.bind(1, m->from.id).bind(2, toId).bind(3, m->kind).bind(4, m->content).bind(5, m->task);
  st.bind(6, m->status).bind(7, at);
  if (!st.run()) {
    *err = st.error();
    return false;
  }
  std::int64_t id = sqlite3_last_insert_rowid(db_);
  if (!tx.commit(err)) return false;
  m->id = id;
  m->at = at;
  return true;
}

bool Store::threads(std::int64_t userId, std::vector<Thread>* out, std::int64_t* now, std::string* err) {
  std::lock_guard<std::mutex> lock(mu_);
  *now = currentSecond();
  Stmt st(db_,
          "SELECT u.id, u.username, u.nickname, u.about, u.owner, u.is_bot, m.content, m.at, "
          "(SELECT count(*) FROM messages r WHERE r.from_id = c.peer AND r.to_id = ?1 AND r.is_read = 0) "
          "FROM (SELECT CASE WHEN from_id = ?1 THEN to_id ELSE from_id END AS peer, max(id) AS last_id "
          "      FROM messages WHERE from_id = ?1 OR to_id = ?1 GROUP BY peer) c "
          "JOIN messages m ON m.id = c.last_id JOIN users u ON u.id = c.peer "
          "ORDER BY m.id DESC");
  st.bind(1, userId);
  while (st.step()) {
    Thread t;
    t.peer = readUser(st, 0);
    t.last = st.text(6);
    t.lastAt = st.integer(7);
    t.unread = st.integer(8);
    out->push_back(std::move(t));
  }
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  return true;
}

bool Store::inbox(std::int64_t userId, std::int64_t since, std::int64_t fromId, std::vector<Message>* out,
                  std::int64_t* now, std::string* err) {
  std::lock_guard<std::mutex> lock(mu_);
  Transaction tx(db_);
  if (!tx.begin(err)) return false;
  std::int64_t before = currentSecond();
  std::string toName;
  {
    Stmt me(db_, "SELECT username FROM users WHERE id = ?1");
    if (me.bind(1, userId).step()) toName = me.text(0);
    if (!me.ok()) {
      *err = me.error();
      return false;
    }
  }
  const auto page = static_cast<std::int64_t>(InboxPage);
  if (!readInbox(db_, userId, since, before, fromId, page + 1, toName, out, err)) return false;
  if (out->size() > InboxPage) {
    std::int64_t cut = out->back().at;
    if (out->front().at == cut) {
      // One second holds more than a page: it goes out whole, or a poller would never get past it.
      out->clear();
      before = cut + 1;
      if (!readInbox(db_, userId, since, before, fromId, -1, toName, out, err)) return false;
    } else {
      while (!out->empty() && out->back().at == cut) out->pop_back();
      before = cut;
    }
  }
  Stmt mark(db_,
            "UPDATE messages SET is_read = 1 WHERE to_id = ?1 AND at >= ?2 AND at < ?3 "
            "AND (?4 = 0 OR from_id = ?4) AND is_read = 0");
  if (!mark.bind(1, userId).bind(2, since).bind(3, before).bind(4, fromId).run()) {
    *err = mark.error();
    return false;
  }
  if (!tx.commit(err)) return false;
  *now = before;
  return true;
}

}  // namespace server
