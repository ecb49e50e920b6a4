#include "server/store.h"

#include <cstdio>
#include <ctime>
#include <iterator>
#include <string_view>

#include "server/sql.h"
#include "server/store_rows.h"
#include "text/ascii.h"
#include "text/casefold.h"
#include "text/utf8.h"

namespace server {

namespace {

// The schema as version 1 made it; each later version is one step of Upgrades, so that a new
// database and an upgraded one end the same. A database older than OldestVersion, or newer than
// the last step, is refused.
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

// This server's mark in the database header ("QSRV"), set with the schema.
constexpr std::int64_t ApplicationId = 0x51535256;
constexpr std::int64_t OldestVersion = 1;

// Upgrades[i] takes a database from version i + 1 to i + 2.
constexpr const char* Upgrades[] = {
    // 2: threads and the filtered inbox by seeks: the unread messages of each pair, and each
    // recipient's messages by sender.
    "CREATE INDEX messages_from ON messages (to_id, from_id, at, id);"
    "CREATE INDEX messages_unread ON messages (to_id, from_id) WHERE is_read = 0;",
    // 3: each pair's unread count kept in a row of its own, so that threads reads one row per
    // conversation however many messages wait. The triggers change it inside the very statement
    // that inserts, marks or deletes a message, so no write path can let it drift, and a statement
    // that fails half-way (a full disk) takes its counts back with its rows. The partial index
    // served only the count it replaces.
    "CREATE TABLE unread ("
    "  to_id INTEGER NOT NULL, from_id INTEGER NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (to_id, from_id)"
    ") WITHOUT ROWID;"
    "INSERT INTO unread (to_id, from_id, n) "
    "  SELECT to_id, from_id, count(*) FROM messages WHERE is_read = 0 GROUP BY to_id, from_id;"
    "CREATE TRIGGER unread_insert AFTER INSERT ON messages WHEN NEW.is_read = 0 BEGIN "
    "  INSERT INTO unread (to_id, from_id, n) VALUES (NEW.to_id, NEW.from_id, 1) "
    "    ON CONFLICT (to_id, from_id) DO UPDATE SET n = n + 1; "
    "END;"
    "CREATE TRIGGER unread_update AFTER UPDATE OF is_read, to_id, from_id ON messages BEGIN "
    "  UPDATE unread SET n = n - 1 WHERE OLD.is_read = 0 AND to_id = OLD.to_id AND from_id = OLD.from_id; "
    "  INSERT INTO unread (to_id, from_id, n) SELECT NEW.to_id, NEW.from_id, 1 WHERE NEW.is_read = 0 "
    "    ON CONFLICT (to_id, from_id) DO UPDATE SET n = n + 1; "
    "END;"
    "CREATE TRIGGER unread_delete AFTER DELETE ON messages WHEN OLD.is_read = 0 BEGIN "
    "  UPDATE unread SET n = n - 1 WHERE to_id = OLD.to_id AND from_id = OLD.from_id; "
    "END;"
    "DROP INDEX messages_unread;",
};
constexpr std::int64_t SchemaVersion = OldestVersion + static_cast<std::int64_t>(std::size(Upgrades));

// Reads one integer of a statement without parameters.
bool scalar(sqlite3* db, const char* sql, std::int64_t* out, std::string* err) {
  Stmt st(db, sql);
  if (st.step()) *out = st.integer(0);
  if (!st.ok()) {
    *err = st.error().substr(std::string_view("sqlite: ").size());
    return false;
  }
  return true;
}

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

std::string nameKey(std::string_view username) { return text::asciiLower(username); }

std::string foldText(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) text::appendUtf8(&out, text::foldCase(text::decodeNext(s, &i)));
  return out;
}

Store::Store() = default;

Store::~Store() { close(); }

// The connections are opened without SQLite's own mutex: the writer is used under mu_ alone,
// and each reader by one call at a time.

bool Store::open(const std::string& path, std::string* err) {
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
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
  bool fresh = false;
  if (!checkFile(path, &fresh, err)) {
    close();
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
  // In place of SQLite's automatic checkpoint, which would run inside a commit under the clock.
  sqlite3_wal_hook(db_, &Store::walCommitted, this);
  if (!createSchema(fresh, err)) {
    *err = path + ": " + *err;
    return false;
  }
  // New messages start after the last stored second, so that the load of the second being
  // stamped is always known from this process alone: each recipient's last second by one seek.
  Stmt last(db_,
            "SELECT coalesce(max(m) + 1, 0) FROM "
            "(SELECT (SELECT max(at) FROM messages WHERE to_id = u.id) AS m FROM users u)");
  if (last.step()) lastSecond_ = last.integer(0);
  if (!last.ok()) {
    *err = last.error();
    return false;
  }
  return path == ":memory:" || openReaders(path, err);
}

bool Store::checkFile(const std::string& path, bool* fresh, std::string* err) {
  if (sqlite3_db_readonly(db_, "main") == 1) {
    *err = path + ": the database is read-only to this server";
    return false;
  }
  std::int64_t app = 0, version = 0, objects = 0;
  if (!scalar(db_, "PRAGMA application_id", &app, err) ||
      !scalar(db_, "PRAGMA user_version", &version, err) ||
      !scalar(db_, "SELECT count(*) FROM sqlite_schema", &objects, err)) {
    *err = path + ": " + *err;
    return false;
  }
  *fresh = app == 0 && version == 0 && objects == 0;
  if (*fresh) return true;
  // A landed database of version 1 carries no application id; anything else must carry ours.
  bool ours = app == ApplicationId;
  if (!ours && app == 0 && version == 1) {
    std::int64_t tables = 0;
    if (!scalar(db_,
                "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
                "('users', 'tokens', 'friends', 'messages')",
                &tables, err)) {
      return false;
    }
    ours = tables == 4;
  }
  if (!ours) {
    *err = "DB is not a quilbo-server database";
    return false;
  }
  if (version > SchemaVersion) {
    *err = path + ": the database has schema version " + std::to_string(version) +
           ", newer than this server's " + std::to_string(SchemaVersion) + "; use a newer quilbo-server";
    return false;
  }
  if (version < OldestVersion) {
    *err = path + ": the database has schema version " + std::to_string(version) +
           ", older than any this server upgrades";
    return false;
  }
  Stmt check(db_, "PRAGMA quick_check");
  std::string verdict = check.step() ? check.text(0) : std::string();
  if (!check.ok() || verdict != "ok") {
    // SQLite's report spans lines; the refusal is one.
    for (char& c : verdict) {
      if (c == '\n') c = ' ';
    }
    *err = path + ": the database fails its check (" + (check.ok() ? verdict : check.error()) + ")";
    return false;
  }
  return true;
}

bool Store::openReaders(const std::string& path, std::string* err) {
  // One for each thread that may read at once: the handlers' workers, the writing routes'
  // threads and the hashing threads.
  constexpr int Readers = 8;
  for (int i = 0; i < Readers; ++i) {
    auto r = std::make_unique<Reader>();
    int rc = sqlite3_open_v2(path.c_str(), &r->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(r->db, 2000);
    if (rc != SQLITE_OK) {
      *err =
          "opening " + path + " to read: " + (r->db != nullptr ? sqlite3_errmsg(r->db) : sqlite3_errstr(rc));
      return false;
    }
    idle_.push_back(r.get());
    readers_.push_back(std::move(r));
  }
  return true;
}

void Store::close() {
  idle_.clear();
  readers_.clear();
  if (db_ == nullptr) return;
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool Store::createSchema(bool fresh, std::string* err) {
  Transaction tx(db_);
  if (!tx.begin(err)) return false;
  std::int64_t version = 0;
  if (!scalar(db_, "PRAGMA user_version", &version, err)) return false;
  if (version == SchemaVersion) return tx.commit(err);
  if (fresh) {
    if (!execSql(db_, Schema, err)) return false;
    version = OldestVersion;
  }
  const std::int64_t from = version;
  for (; version < SchemaVersion; ++version) {
    if (!execSql(db_, Upgrades[version - OldestVersion], err)) return false;
  }
  std::string mark = "PRAGMA application_id=" + std::to_string(ApplicationId) +
                     "; PRAGMA user_version=" + std::to_string(SchemaVersion);
  if (!execSql(db_, mark.c_str(), err)) return false;
  if (!tx.commit(err)) return false;
  if (!fresh) {
    std::fprintf(stderr, "quilbo-server: upgraded the database from schema version %lld to %lld\n",
                 static_cast<long long>(from), static_cast<long long>(SchemaVersion));
  }
  return true;
}

int Store::walCommitted(void* self, sqlite3* /*db*/, const char* /*name*/, int pages) {
  auto* s = static_cast<Store*>(self);
  s->walPages_ = pages;
  if (!s->laterCheckpoint_ && pages >= CheckpointPages) s->checkpoint();
  return SQLITE_OK;
}

void Store::checkpoint() {
  // Passive: it copies what no reader still needs and waits for none. As with SQLite's own, a
  // failure (a full disk) is tried again after the next commit; the log keeps the pages meanwhile.
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK)
    logAtMostEachMinute(&lastCheckpointLog_, "checkpoint", std::string("sqlite: ") + sqlite3_errstr(rc));
}

std::int64_t Store::stamp() {
  std::lock_guard<std::mutex> lock(clockMu_);
  return currentSecond();
}

std::int64_t Store::currentSecond() {
  std::int64_t t = static_cast<std::int64_t>(std::time(nullptr));
  if (t > lastSecond_) lastSecond_ = t;
  return lastSecond_;
}

bool Store::createUser(const NewUser& u, const std::string& digest, User* out, bool* taken,
                       std::string* err) {
  std::lock_guard<std::timed_mutex> lock(mu_);
  *taken = false;
  Transaction tx(db_);
  if (!tx.begin(err)) return false;
  std::int64_t now = stamp();
  Stmt ins(
      db_,
      "INSERT INTO users (username, name_key, nickname, nick_key, is_bot, about, owner, gender, city, "
      "country, lang, pass_hash, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      &cache_);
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

bool Store::findUser(std::string_view username, User* out, std::string* passHash, bool* found,
                     std::string* err) {
  Read r(*this);
  Stmt st(r.db, withUserColumns("SELECT ", ", u.pass_hash FROM users u WHERE u.name_key = ?1").c_str(),
          r.cache);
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
  Read r(*this);
  Stmt st(r.db, withUserColumns("SELECT ", " FROM users u WHERE u.id = ?1").c_str(), r.cache);
  *found = st.bind(1, id).step();
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  if (*found) *out = readUser(st, 0);
  return true;
}

bool Store::addToken(std::int64_t userId, const std::string& digest, std::string* err) {
  std::lock_guard<std::timed_mutex> lock(mu_);
  Stmt st(db_, "INSERT INTO tokens (digest, user_id, created_at) VALUES (?1, ?2, ?3)", &cache_);
  if (!st.bind(1, digest).bind(2, userId).bind(3, stamp()).run()) {
    *err = st.error();
    return false;
  }
  return true;
}

bool Store::userForToken(const std::string& digest, User* out, bool* found, std::string* err) {
  Read r(*this);
  Stmt st(r.db,
          withUserColumns("SELECT ", " FROM tokens t JOIN users u ON u.id = t.user_id WHERE t.digest = ?1")
              .c_str(),
          r.cache);
  *found = st.bind(1, digest).step();
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  if (*found) *out = readUser(st, 0);
  return true;
}

bool Store::revokeToken(const std::string& digest, std::string* err) {
  std::lock_guard<std::timed_mutex> lock(mu_);
  Stmt st(db_, "DELETE FROM tokens WHERE digest = ?1", &cache_);
  if (!st.bind(1, digest).run()) {
    *err = st.error();
    return false;
  }
  return true;
}

bool Store::friendsOf(std::int64_t userId, std::vector<Contact>* out, std::string* err) {
  Read r(*this);
  Stmt st(r.db,
          withUserColumns("SELECT ",
                          ", f.rel FROM friends f JOIN users u ON u.id = f.friend_id WHERE f.user_id = ?1 "
                          "ORDER BY u.name_key")
              .c_str(),
          r.cache);
  st.bind(1, userId);
  while (st.step()) out->push_back(Contact{readUser(st, 0), st.text(6), true});
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  return true;
}

bool Store::search(std::int64_t viewer, std::string_view query, std::vector<Contact>* out, std::string* err) {
  Read r(*this);
  Stmt st(
      r.db,
      withUserColumns("SELECT ",
                      ", f.rel, f.user_id IS NOT NULL FROM users u "
                      "LEFT JOIN friends f ON f.user_id = ?1 AND f.friend_id = u.id "
                      "WHERE instr(u.name_key, ?2) > 0 OR instr(u.nick_key, ?3) > 0 "
                      "ORDER BY u.name_key = ?2 DESC, instr(u.name_key, ?2) = 1 DESC, u.name_key LIMIT 20")
          .c_str(),
      r.cache);
  st.bind(1, viewer).bind(2, nameKey(query)).bind(3, foldText(query));
  while (st.step()) out->push_back(Contact{readUser(st, 0), st.text(6), st.integer(7) != 0});
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  return true;
}

bool Store::addFriend(std::int64_t a, std::int64_t b, const std::string& rel, bool* already,
                      std::string* err) {
  std::lock_guard<std::timed_mutex> lock(mu_);
  Transaction tx(db_);
  if (!tx.begin(err)) return false;
  std::int64_t now = stamp();
  Stmt mine(db_,
            "INSERT OR IGNORE INTO friends (user_id, friend_id, rel, created_at) VALUES (?1, ?2, ?3, ?4)",
            &cache_);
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
  Stmt theirs(db_,
              "INSERT OR IGNORE INTO friends (user_id, friend_id, rel, created_at) VALUES (?1, ?2, '', ?3)",
              &cache_);
  if (!theirs.bind(1, b).bind(2, a).bind(3, now).run()) {
    *err = theirs.error();
    return false;
  }
  return tx.commit(err);
}

bool Store::areFriends(std::int64_t a, std::int64_t b, bool* yes, std::string* err) {
  Read r(*this);
  Stmt st(r.db, "SELECT 1 FROM friends WHERE user_id = ?1 AND friend_id = ?2", r.cache);
  *yes = st.bind(1, a).bind(2, b).step();
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  return true;
}

}  // namespace server
