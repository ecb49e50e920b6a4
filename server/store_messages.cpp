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

// Reads rows in order until the page is full; *cut is then the second of the first row that did
// not fit (0 when all rows fit). Only rows before the cut, or (when the first second alone passes
// the limit) the rows of that second that fit, are left in *out.
bool readInbox(sqlite3* db, StmtCache* cache, std::int64_t userId, std::int64_t since, std::int64_t before, std::int64_t fromId,
               const PageLimit& limit, const std::string& toName,
               const std::function<std::size_t(const Message&)>& sized, std::vector<Message>* out,
               std::int64_t* cut, std::string* err) {
  Stmt st(db, InboxSql, cache);
  st.bind(1, userId).bind(2, since).bind(3, before).bind(4, fromId).bind(5, static_cast<std::int64_t>(limit.messages) + 1);
  const std::size_t room = limit.bytes > PageFrame ? limit.bytes - PageFrame : 0;
  std::size_t bytes = 0;
  *cut = 0;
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
    bytes += sized(m) + 1;
    if (out->size() >= limit.messages || bytes > room) {
      *cut = m.at;
      break;
    }
    out->push_back(std::move(m));
  }
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  if (*cut != 0 && !out->empty() && out->front().at != *cut) {
    while (out->back().at == *cut) out->pop_back();
  }
  return true;
}

}  // namespace

bool Store::addMessage(Message* m, std::int64_t toId, std::size_t size, bool* tooFast, std::string* err) {
  // The stamp is taken and committed under the lock that inbox() takes before it reads the clock,
  // so no message can appear later with a second that an earlier answer already closed.
  std::lock_guard<std::mutex> lock(mu_);
  *tooFast = false;
  std::int64_t at = currentSecond();
  if (at != loadSecond_) {
    load_.clear();
    loadSecond_ = at;
  }
  // Every second of a recipient must fit in one inbox answer, or chained polls could not move on.
  SecondLoad& load = load_[toId];
  const std::size_t room = limit_.bytes > PageFrame ? limit_.bytes - PageFrame : 0;
  if (load.messages + 1 > limit_.messages || load.bytes + size + 1 > room) {
    *tooFast = true;
    return true;
  }
  Transaction tx(db_);
  if (!tx.begin(err)) return false;
  Stmt st(db_,
          "INSERT INTO messages (from_id, to_id, kind, content, task, status, at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", &cache_);
  st.bind(1, m->from.id).bind(2, toId).bind(3, m->kind).bind(4, m->content).bind(5, m->task);
  st.bind(6, m->status).bind(7, at);
  if (!st.run()) {
    *err = st.error();
    return false;
  }
  std::int64_t id = sqlite3_last_insert_rowid(db_);
  if (!tx.commit(err)) return false;
  load.messages += 1;
  load.bytes += size + 1;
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
          "ORDER BY m.id DESC", &cache_);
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

bool Store::inbox(std::int64_t userId, std::int64_t since, std::int64_t fromId,
                  const std::function<std::size_t(const Message&)>& sized, std::vector<Message>* out,
                  std::int64_t* now, std::string* err) {
  std::lock_guard<std::mutex> lock(mu_);
  std::int64_t before = currentSecond();
  std::string toName;
  {
    Stmt me(db_, "SELECT username FROM users WHERE id = ?1", &cache_);
    if (me.bind(1, userId).step()) toName = me.text(0);
    if (!me.ok()) {
      *err = me.error();
      return false;
    }
  }
  std::int64_t cut = 0;
  if (!readInbox(db_, &cache_, userId, since, before, fromId, limit_, toName, sized, out, &cut, err)) return false;
  // A second that passes the limit alone (stored before the limit held) is cut within and left
  // behind, so that polling still moves on.
  if (cut != 0) before = !out->empty() && out->front().at != cut ? cut : cut + 1;
  *now = before;
  // Reads need no transaction here: every write of this process waits for the same lock. Only a
  // page with messages has something to mark.
  if (out->empty()) return true;
  Transaction tx(db_);
  if (!tx.begin(err)) return false;
  Stmt mark(db_,
            "UPDATE messages SET is_read = 1 WHERE to_id = ?1 AND at >= ?2 AND at < ?3 "
            "AND (?4 = 0 OR from_id = ?4) AND is_read = 0", &cache_);
  if (!mark.bind(1, userId).bind(2, since).bind(3, before).bind(4, fromId).run()) {
    *err = mark.error();
    return false;
  }
  return tx.commit(err);
}

}  // namespace server
