#include "server/store.h"

#include <ctime>

#include "server/sql.h"
#include "server/store_rows.h"
#include "text/casefold.h"
#include "text/utf8.h"
#include "text/ascii.h"

namespace server {

namespace {

constexpr int SchemaVersion = 1;

constexpr const char* Schema = R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE,
  nickname TEXT NOT NULL,
  nick_key TEXT NOT NULL,
  is_bot INTEGER NOT NULL,
  about TEXT NOT NULL,
  owner TEXT NOT NULL,
  gender TEXT NOT NULL,
  city TEXT NOT NULL,
  country TEXT NOT NULL,
  lang TEXT NOT NULL,
  pass_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE tokens (
  digest TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  created_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE friends (
  user_id INTEGER NOT NULL REFERENCES users(id),
  friend_id INTEGER NOT NULL REFERENCES users(id),
  rel TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, friend_id)
) WITHOUT ROWID;
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  from_id INTEGER NOT NULL REFERENCES users(id),
  to_id INTEGER NOT NULL REFERENCES users(id),
  kind TEXT NOT NULL,
  content TEXT NOT NULL,
  task TEXT NOT NULL,
  status TEXT NOT NULL,
  at INTEGER NOT NULL,
  is_read INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX messages_inbox ON messages (to_id, at, id);
CREATE INDEX messages_pair ON messages (from_id, to_id, id);
)sql";

constexpr const char* UserColumns = "u.id, u.username, u.nickname, u.about, u.owner, u.is_bot";

std::string withUserColumns(const char* before, const char* after) {
  return std::string(before) + UserColumns + after;
}

}  // namespace

User readUser(const Stmt& st, int first) {
  User u;
  u.id = st.integer(first);
  u.username = st.text(first + 1);
  u.nickname = st.text(first + 2);
  u.about = st.text(first + 3);
  u.owner = st.text(first + 4);
  u.isBot = st.integer(first + 5) != 0;
  return u;
}

std::string nameKey(std::string_view username) {
  return text::asciiLower(username);
}

std::string foldText(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) text::appendUtf8(&out, text::foldCase(text::decodeNext(s, &i)));
  return out;
}

Store::~Store() { close(); }

// The connection is opened without SQLite's own mutex: every use of it holds mu_ already, and the
// per-call locking cost more than the queries of a full inbox page.

bool Store::open(const std::string& path, std::string* err) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    *err = "opening " + path + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    close();
    return false;
  }
  rc = sqlite3_busy_timeout(db_, 5000);
  if (rc != SQLITE_OK) {
    *err = std::string("sqlite: ") + sqlite3_errstr(rc);
    return false;
  }
  std::string got;
  {
    Stmt mode(db_, "PRAGMA journal_mode=WAL");
    if (mode.step()) got = mode.text(0);
    if (!mode.ok()) {
      *err = path + ": " + mode.error();
      return false;
    }
  }
  if (got != "wal" && path != ":memory:") {
    *err = path + ": the database cannot use WAL mode (journal mode " + got + ")";
    return false;
  }
  if (!execSql(db_, "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON", err)) return false;
  if (!createSchema(err)) {
    *err = path + ": " + *err;
    return false;
  }
  // New messages start after the last stored second, so that the load of the second being
  // stamped is always known from this process alone.
  Stmt last(db_, "SELECT coalesce(max(at) + 1, 0) FROM messages");
  if (last.step()) lastSecond_ = last.integer(0);
  if (!last.ok()) {
    *err = last.error();
    return false;
  }
  return true;
}

void Store::close() {
  if (db_ == nullptr) return;
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool Store::createSchema(std::string* err) {
  Transaction tx(db_);
  if (!tx.begin(err)) return false;
  std::int64_t version = -1;
  {
    Stmt ver(db_, "PRAGMA user_version");
    if (ver.step()) version = ver.integer(0);
    if (!ver.ok()) {
      *err = ver.error();
      return false;
    }
  }
  if (version == SchemaVersion) return tx.commit(err);
  if (version != 0) {
    *err = "schema version " + std::to_string(version) + " is not the one this server knows (" +
           std::to_string(SchemaVersion) + ")";
    return false;
  }
  if (!execSql(db_, Schema, err)) return false;
  if (!execSql(db_, ("PRAGMA user_version=" + std::to_string(SchemaVersion)).c_str(), err)) return false;
  return tx.commit(err);
}

std::int64_t Store::currentSecond() {
  std::int64_t t = static_cast<std::int64_t>(std::time(nullptr));
  if (t > lastSecond_) lastSecond_ = t;
  return lastSecond_;
}

bool Store::createUser(const NewUser& u, const std::string& digest, User* out, bool* taken, std::string* err) {
  std::lock_guard<std::mutex> lock(mu_);
  *taken = false;
  Transaction tx(db_);
  if (!tx.begin(err)) return false;
  std::int64_t now = currentSecond();
  Stmt ins(db_,
           "INSERT INTO users (username, name_key, nickname, nick_key, is_bot, about, owner, gender, city, "
           "country, lang, pass_hash, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)", &cache_);
  ins.bind(1, u.username).bind(2, nameKey(u.username)).bind(3, u.nickname).bind(4, foldText(u.nickname));
  ins.bind(5, std::int64_t{u.isBot ? 1 : 0}).bind(6, u.about).bind(7, u.owner).bind(8, u.gender);
  ins.bind(9, u.city).bind(10, u.country).bind(11, u.lang).bind(12, u.passHash).bind(13, now);
  if (!ins.run()) {
    if (ins.code() == SQLITE_CONSTRAINT_UNIQUE) {
      *taken = true;
      return true;
    }
    *err = ins.error();
    return false;
  }
  std::int64_t id = sqlite3_last_insert_rowid(db_);
  Stmt tok(db_, "INSERT INTO tokens (digest, user_id, created_at) VALUES (?1, ?2, ?3)", &cache_);
  if (!tok.bind(1, digest).bind(2, id).bind(3, now).run()) {
    *err = tok.error();
    return false;
  }
  if (!tx.commit(err)) return false;
  *out = User{id, u.username, u.nickname, u.about, u.owner, u.isBot};
  return true;
}

bool Store::findUser(std::string_view username, User* out, std::string* passHash, bool* found, std::string* err) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(db_, withUserColumns("SELECT ", ", u.pass_hash FROM users u WHERE u.name_key = ?1").c_str(), &cache_);
  *found = st.bind(1, nameKey(username)).step();
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  if (*found) {
    *out = readUser(st, 0);
    if (passHash != nullptr) *passHash = st.text(6);
  }
  return true;
}

bool Store::userById(std::int64_t id, User* out, bool* found, std::string* err) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(db_, withUserColumns("SELECT ", " FROM users u WHERE u.id = ?1").c_str(), &cache_);
  *found = st.bind(1, id).step();
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  if (*found) *out = readUser(st, 0);
  return true;
}

bool Store::addToken(std::int64_t userId, const std::string& digest, std::string* err) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(db_, "INSERT INTO tokens (digest, user_id, created_at) VALUES (?1, ?2, ?3)", &cache_);
  if (!st.bind(1, digest).bind(2, userId).bind(3, currentSecond()).run()) {
    *err = st.error();
    return false;
  }
  return true;
}

bool Store::userForToken(const std::string& digest, User* out, bool* found, std::string* err) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(db_,
          withUserColumns("SELECT ", " FROM tokens t JOIN users u ON u.id = t.user_id WHERE t.digest = ?1").c_str(), &cache_);
  *found = st.bind(1, digest).step();
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  if (*found) *out = readUser(st, 0);
  return true;
}

bool Store::revokeToken(const std::string& digest, std::string* err) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(db_, "DELETE FROM tokens WHERE digest = ?1", &cache_);
  if (!st.bind(1, digest).run()) {
    *err = st.error();
    return false;
  }
  return true;
}

bool Store::friendsOf(std::int64_t userId, std::vector<Contact>* out, std::string* err) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(db_, withUserColumns("SELECT ",
                               ", f.rel FROM friends f JOIN users u ON u.id = f.friend_id WHERE f.user_id = ?1 "
                               "ORDER BY u.name_key")
                   .c_str(), &cache_);
  st.bind(1, userId);
  while (st.step()) out->push_back(Contact{readUser(st, 0), st.text(6), true});
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  return true;
}

bool Store::search(std::int64_t viewer, std::string_view query, std::vector<Contact>* out, std::string* err) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(db_, withUserColumns("SELECT ",
                               ", f.rel, f.user_id IS NOT NULL FROM users u "
                               "LEFT JOIN friends f ON f.user_id = ?1 AND f.friend_id = u.id "
                               "WHERE instr(u.name_key, ?2) > 0 OR instr(u.nick_key, ?3) > 0 "
                               "ORDER BY u.name_key = ?2 DESC, instr(u.name_key, ?2) = 1 DESC, u.name_key LIMIT 20")
                   .c_str(), &cache_);
  st.bind(1, viewer).bind(2, nameKey(query)).bind(3, foldText(query));
  while (st.step()) out->push_back(Contact{readUser(st, 0), st.text(6), st.integer(7) != 0});
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  return true;
}

bool Store::addFriend(std::int64_t a, std::int64_t b, const std::string& rel, bool* already, std::string* err) {
  std::lock_guard<std::mutex> lock(mu_);
  Transaction tx(db_);
  if (!tx.begin(err)) return false;
  std::int64_t now = currentSecond();
  Stmt mine(db_, "INSERT OR IGNORE INTO friends (user_id, friend_id, rel, created_at) VALUES (?1, ?2, ?3, ?4)", &cache_);
  if (!mine.bind(1, a).bind(2, b).bind(3, rel).bind(4, now).run()) {
    *err = mine.error();
    return false;
  }
  *already = sqlite3_changes(db_) == 0;
  if (*already && !rel.empty()) {
    Stmt upd(db_, "UPDATE friends SET rel = ?3 WHERE user_id = ?1 AND friend_id = ?2", &cache_);
    if (!upd.bind(1, a).bind(2, b).bind(3, rel).run()) {
      *err = upd.error();
      return false;
    }
  }
  Stmt theirs(db_, "INSERT OR IGNORE INTO friends (user_id, friend_id, rel, created_at) VALUES (?1, ?2, '', ?3)", &cache_);
  if (!theirs.bind(1, b).bind(2, a).bind(3, now).run()) {
    *err = theirs.error();
    return false;
  }
  return tx.commit(err);
}

bool Store::areFriends(std::int64_t a, std::int64_t b, bool* yes, std::string* err) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(db_, "SELECT 1 FROM friends WHERE user_id = ?1 AND friend_id = ?2", &cache_);
  *yes = st.bind(1, a).bind(2, b).step();
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  return true;
}

}  // namespace server
