#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "server/sql.h"
#include "server/store.h"
#include "server/store_rows.h"
#include "server/thread_counts.h"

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
    // 4: the inbox after an id cursor, by one seek.
    "CREATE INDEX messages_after ON messages (to_id, id);",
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

}  // namespace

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
  for (int i = 0; i < ReaderConnections; ++i) {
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

}  // namespace server
