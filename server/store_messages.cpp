#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "server/sql.h"
#include "server/store.h"
#include "server/store_rows.h"

namespace server {

namespace {

// The page and its read marker, for all senders and for one (?4): each on its own statement, so
// that the one sender's is a range of the (to_id, from_id, at, id) index.
constexpr const char* InboxSql =
    "SELECT m.id, m.at, m.kind, m.content, m.task, m.status, "
    "u.id, u.username, u.nickname, u.about, u.owner, u.is_bot "
    "FROM messages m JOIN users u ON u.id = m.from_id "
    "WHERE m.to_id = ?1 AND m.at >= ?2 AND m.at < ?3 "
    "ORDER BY m.at, m.id LIMIT ?5";
constexpr const char* InboxFromSql =
    "SELECT m.id, m.at, m.kind, m.content, m.task, m.status, "
    "u.id, u.username, u.nickname, u.about, u.owner, u.is_bot "
    "FROM messages m JOIN users u ON u.id = m.from_id "
    "WHERE m.to_id = ?1 AND m.from_id = ?4 AND m.at >= ?2 AND m.at < ?3 "
    "ORDER BY m.at, m.id LIMIT ?5";
// The page after an id cursor: for all senders by messages_after, for one by messages_pair.
constexpr const char* AfterSql =
    "SELECT m.id, m.at, m.kind, m.content, m.task, m.status, "
    "u.id, u.username, u.nickname, u.about, u.owner, u.is_bot "
    "FROM messages m JOIN users u ON u.id = m.from_id "
    "WHERE m.to_id = ?1 AND m.id > ?2 ORDER BY m.id LIMIT ?5";
constexpr const char* AfterFromSql =
    "SELECT m.id, m.at, m.kind, m.content, m.task, m.status, "
    "u.id, u.username, u.nickname, u.about, u.owner, u.is_bot "
    "FROM messages m JOIN users u ON u.id = m.from_id "
    "WHERE m.from_id = ?4 AND m.to_id = ?1 AND m.id > ?2 ORDER BY m.id LIMIT ?5";
// The newest message to ?1 stamped before ?2, by one seek back in messages_inbox.
constexpr const char* NewestBeforeSql =
    "SELECT id FROM messages WHERE to_id = ?1 AND at < ?2 ORDER BY at DESC, id DESC LIMIT 1";
constexpr const char* MarkAfterSql =
    "UPDATE messages SET is_read = 1 WHERE to_id = ?1 AND id > ?2 AND id <= ?3 AND is_read = 0";
constexpr const char* MarkAfterFromSql =
    "UPDATE messages SET is_read = 1 WHERE from_id = ?4 AND to_id = ?1 AND id > ?2 AND id <= ?3 AND "
    "is_read = 0";
constexpr const char* MarkSql =
    "UPDATE messages SET is_read = 1 WHERE to_id = ?1 AND at >= ?2 AND at < ?3 AND is_read = 0";
constexpr const char* MarkFromSql =
    "UPDATE messages SET is_read = 1 WHERE to_id = ?1 AND from_id = ?4 AND at >= ?2 AND at < ?3 AND is_read "
    "= 0";

// The conversations of ?1 by seeks alone: the partners it wrote to and those who wrote to it,
// each found by one seek past the last (messages_pair, messages_from); each pair's last message
// by one seek in either direction; the unread count from the pair's counter.
constexpr const char* ThreadsSql =
    "WITH RECURSIVE "
    "sent(p) AS (SELECT (SELECT min(to_id) FROM messages WHERE from_id = ?1) "
    "  UNION ALL SELECT (SELECT min(to_id) FROM messages WHERE from_id = ?1 AND to_id > sent.p) "
    "  FROM sent WHERE sent.p IS NOT NULL), "
    "got(p) AS (SELECT (SELECT min(from_id) FROM messages WHERE to_id = ?1) "
    "  UNION ALL SELECT (SELECT min(from_id) FROM messages WHERE to_id = ?1 AND from_id > got.p) "
    "  FROM got WHERE got.p IS NOT NULL), "
    "peers(p) AS (SELECT p FROM sent WHERE p IS NOT NULL UNION SELECT p FROM got WHERE p IS NOT NULL), "
    "c(peer, last_id) AS (SELECT p, max(coalesce((SELECT max(id) FROM messages WHERE from_id = ?1 AND to_id "
    "= p), 0), "
    "  coalesce((SELECT max(id) FROM messages WHERE from_id = p AND to_id = ?1), 0)) FROM peers) "
    "SELECT u.id, u.username, u.nickname, u.about, u.owner, u.is_bot, m.content, m.at, "
    "coalesce((SELECT n FROM unread WHERE to_id = ?1 AND from_id = c.peer), 0) "
    "FROM c JOIN messages m ON m.id = c.last_id JOIN users u ON u.id = c.peer "
    "ORDER BY m.id DESC";

// Reads the rows of a bound statement in order until the page is full; *cut is then the second of
// the first row that did not fit (0 when all rows fit). With wholeSeconds, only rows before the
// cut, or (when the first second alone passes the limit) the rows of that second that fit, are
// left in *out; without it every row that fit is.
bool readPage(Stmt& st, const PageLimit& limit, const std::string& toName, bool wholeSeconds,
              const std::function<std::size_t(const Message&)>& sized, std::vector<Message>* out,
              std::int64_t* cut, std::string* err) {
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
  if (wholeSeconds && *cut != 0 && !out->empty() && out->front().at != *cut) {
    while (out->back().at == *cut) out->pop_back();
  }
  return true;
}

// The user name of userId, the recipient every message of its inbox shows.
bool recipientName(sqlite3* db, StmtCache* cache, std::int64_t userId, std::string* name, std::string* err) {
  Stmt me(db, "SELECT username FROM users WHERE id = ?1", cache);
  if (me.bind(1, userId).step()) *name = me.text(0);
  if (!me.ok()) {
    *err = me.error();
    return false;
  }
  return true;
}

}  // namespace

bool Store::addMessage(Message* m, std::int64_t toId, std::size_t size, bool* tooFast, std::string* err) {
  std::lock_guard<std::timed_mutex> lock(mu_);
  *tooFast = false;
  {
    // SQLite's write lock is taken first, however long that waits; only then the clock, held over
    // the stamp and the commit, which inbox() takes before it reads: so no message can appear
    // later with a second that an earlier answer already closed, and no read waits behind the lock.
    Transaction tx(db_);
    if (!tx.begin(err)) return false;
    std::lock_guard<std::mutex> clock(clockMu_);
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
    Stmt st(db_,
            "INSERT INTO messages (from_id, to_id, kind, content, task, status, at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            &cache_);
    st.bind(1, m->from.id).bind(2, toId).bind(3, m->kind).bind(4, m->content).bind(5, m->task);
    st.bind(6, m->status).bind(7, at);
    if (!st.run()) {
      *err = st.error();
      return false;
    }
    std::int64_t id = sqlite3_last_insert_rowid(db_);
    laterCheckpoint_ = true;
    bool committed = tx.commit(err);
    laterCheckpoint_ = false;
    if (!committed) return false;
    load.messages += 1;
    load.bytes += size + 1;
    m->id = id;
    m->at = at;
  }
  // Waiting readers are woken before the checkpoint, which they need not wait for.
  if (onMessage_) onMessage_(toId);
  // The log is copied into the database with the clock free again: a poll waits for a commit,
  // never for a checkpoint's writes and sync.
  if (walPages_ >= CheckpointPages) checkpoint();
  return true;
}

bool Store::threads(std::int64_t userId, std::vector<Thread>* out, std::int64_t* now, std::string* err) {
  *now = stamp();
  Read r(*this);
  Stmt st(r.db, ThreadsSql, r.cache);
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
                  std::int64_t* now, std::int64_t* next, std::string* err) {
  // Every message stamped before this second is committed: they were stamped and committed under
  // the clock's lock.
  std::int64_t before = stamp();
  std::int64_t cut = 0;
  *next = 0;
  {
    Read r(*this);
    std::string toName;
    if (!recipientName(r.db, r.cache, userId, &toName, err)) return false;
    Stmt st(r.db, fromId != 0 ? InboxFromSql : InboxSql, r.cache);
    st.bind(1, userId).bind(2, since).bind(3, before).bind(5, static_cast<std::int64_t>(limit_.messages) + 1);
    if (fromId != 0) st.bind(4, fromId);
    if (!readPage(st, limit_, toName, true, sized, out, &cut, err)) return false;
    // A second that passes the limit alone (stored before the limit held) is cut within and left
    // behind, so that polling still moves on.
    if (cut != 0) before = !out->empty() && out->front().at != cut ? cut : cut + 1;
    // A page cut within a second ends at its last message; any other covers everything stamped
    // before its boundary, so that an id cursor taken from it goes on without a repeat or a gap.
    if (cut != 0 && !out->empty() && out->front().at == cut) {
      *next = out->back().id;
    } else {
      Stmt newest(r.db, NewestBeforeSql, r.cache);
      if (newest.bind(1, userId).bind(2, before).step()) *next = newest.integer(0);
      if (!newest.ok()) {
        *err = newest.error();
        return false;
      }
    }
  }
  *now = before;
  // Only a page with messages has something to mark.
  if (!out->empty()) markRead(userId, since, before, fromId);
  return true;
}

bool Store::inboxAfter(std::int64_t userId, std::int64_t afterId, std::int64_t fromId,
                       const std::function<std::size_t(const Message&)>& sized, std::vector<Message>* out,
                       std::int64_t* now, std::int64_t* next, std::string* err) {
  *now = stamp();
  std::int64_t cut = 0;
  {
    Read r(*this);
    std::string toName;
    if (!recipientName(r.db, r.cache, userId, &toName, err)) return false;
    Stmt st(r.db, fromId != 0 ? AfterFromSql : AfterSql, r.cache);
    st.bind(1, userId).bind(2, afterId).bind(5, static_cast<std::int64_t>(limit_.messages) + 1);
    if (fromId != 0) st.bind(4, fromId);
    if (!readPage(st, limit_, toName, false, sized, out, &cut, err)) return false;
  }
  *next = out->empty() ? afterId : out->back().id;
  if (!out->empty()) markRead(userId, afterId, *next, fromId, true);
  return true;
}

namespace {

// Takes the lock within the bound, by try_lock in a loop rather than try_lock_for: the latter
// waits in pthread_mutex_clocklock, which ThreadSanitizer's runtime does not intercept, so the
// unlock that follows is reported as one of an unlocked mutex.
bool lockWithin(std::unique_lock<std::timed_mutex>& lock, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

void Store::markRead(std::int64_t userId, std::int64_t since, std::int64_t before, std::int64_t fromId,
                     bool byId) {
  // The marker is best effort: a full disk or a writer held up elsewhere must not keep a page
  // from its reader, so it waits for the writer a short while only.
  std::string err;
  std::unique_lock<std::timed_mutex> lock(mu_, std::defer_lock);
  bool done = false;
  if (lockWithin(lock, std::chrono::milliseconds(500))) {
    // Only this call waits less for SQLite's lock; every other write keeps the usual wait.
    int rc = sqlite3_busy_timeout(db_, 500);
    Transaction tx(db_);
    if (rc != SQLITE_OK) {
      err = std::string("sqlite: ") + sqlite3_errstr(rc);
    } else if (tx.begin(&err)) {
      const char* sql =
          byId ? (fromId != 0 ? MarkAfterFromSql : MarkAfterSql) : (fromId != 0 ? MarkFromSql : MarkSql);
      Stmt mark(db_, sql, &cache_);
      mark.bind(1, userId).bind(2, since).bind(3, before);
      if (fromId != 0) mark.bind(4, fromId);
      if (!mark.run()) err = mark.error();
      done = mark.ok() && tx.commit(&err);
    }
    rc = sqlite3_busy_timeout(db_, 5000);
    if (rc != SQLITE_OK) std::fprintf(stderr, "storage error: sqlite: %s\n", sqlite3_errstr(rc));
  } else {
    err = "the writer is busy";
  }
  if (!done) logAtMostEachMinute(&lastMarkLog_, "marking messages read", err);
}

void Store::logAtMostEachMinute(std::int64_t* last, const char* what, const std::string& err) {
  std::int64_t t = static_cast<std::int64_t>(std::time(nullptr));
  std::lock_guard<std::mutex> log(logMu_);
  if (*last != 0 && t - *last < 60) return;
  *last = t;
  std::fprintf(stderr, "storage error: %s: %s\n", what, err.c_str());
}

}  // namespace server
