/*
 * Wraps SQLite statements so that callers can chain binds and steps and check the result once. The
 * first failure is recorded, and every later bind or step returns at once. A Stmt with a cache
 * borrows a prepared statement keyed by its SQL text and hands it back when it is destroyed. A
 * Transaction rolls back when it leaves scope unless commit succeeded.
 */
#include "server/sql.h"

namespace server {

sqlite3_stmt* StmtCache::take(const char* sql) {
  auto it = kept_.find(sql);
  // The entry is removed on take, so two live Stmts of the same SQL never hold one statement.
  if (it == kept_.end()) return nullptr;
  sqlite3_stmt* st = it->second;
  kept_.erase(it);
  return st;
}

void StmtCache::give(const std::string& sql, sqlite3_stmt* st) {
  // A failed step's code comes back from reset once more; the statement itself is still good.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  // When a Stmt of the same SQL was given back first, this statement is the extra one and is
  // finalized. That keeps at most one statement per text.
  if (!kept_.emplace(sql, st).second) sqlite3_finalize(st);
}

void StmtCache::clear() {
  for (auto& [sql, st] : kept_) sqlite3_finalize(st);
  kept_.clear();
}

Stmt::Stmt(sqlite3* db, const char* sql, StmtCache* cache) : db_(db), cache_(cache) {
  if (cache_ != nullptr) {
    // The text is copied because a caller may pass a temporary string's c_str(), as the store's
    // queries do, and give() needs the key later.
    sql_ = sql;
    st_ = cache_->take(sql);
  }
  if (st_ != nullptr) return;
  // On failure SQLite leaves st_ null, so the destructor does nothing and every bind and step is
  // skipped because ok_ is false.
  int rc = sqlite3_prepare_v3(db, sql, -1, cache_ != nullptr ? SQLITE_PREPARE_PERSISTENT : 0, &st_, nullptr);
  if (rc != SQLITE_OK) {
    code_ = sqlite3_extended_errcode(db);
    ok_ = false;
    where_ = std::string("preparing: ") + sqlite3_errmsg(db);
  }
}

Stmt::~Stmt() {
  if (st_ == nullptr) return;
  if (cache_ != nullptr) {
    cache_->give(sql_, st_);
  } else {
    sqlite3_finalize(st_);
  }
}

Stmt& Stmt::bind(int i, std::int64_t v) {
  // Skipping after a failure keeps the first error as the one reported.
  if (!ok_) return *this;
  int rc = sqlite3_bind_int64(st_, i, v);
  if (rc != SQLITE_OK) {
    ok_ = false;
    code_ = rc;
    where_ = std::string("binding: ") + sqlite3_errmsg(db_);
  }
  return *this;
}

Stmt& Stmt::bind(int i, std::string_view v) {
  if (!ok_) return *this;
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go away.
  int rc = sqlite3_bind_text64(st_, i, v.data(), static_cast<sqlite3_uint64>(v.size()), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) {
    ok_ = false;
    code_ = rc;
    where_ = std::string("binding: ") + sqlite3_errmsg(db_);
  }
  return *this;
}

bool Stmt::step() {
  if (!ok_) return false;
  int rc = sqlite3_step(st_);
  // Both SQLITE_DONE and an error return false; callers tell them apart with ok().
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  ok_ = false;
  code_ = sqlite3_extended_errcode(db_);
  where_ = sqlite3_errmsg(db_);
  return false;
}

bool Stmt::run() {
  while (step()) {
  }
  return ok_;
}

std::string Stmt::error() const { return "sqlite: " + where_; }

std::int64_t Stmt::integer(int col) const { return sqlite3_column_int64(st_, col); }

std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  // The bytes are read after the text, so the length matches the converted value. A NULL column
  // gives "".
  if (p == nullptr) return std::string();
  int n = sqlite3_column_bytes(st_, col);
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

bool execSql(sqlite3* db, const char* sql, std::string* err) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    *err = std::string("sqlite: ") + (msg != nullptr ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return false;
  }
  return true;
}

Transaction::~Transaction() {
  if (open_) {
    std::string ignored;
    // A destructor has nowhere to report a failed rollback, so its error is dropped.
    execSql(db_, "ROLLBACK", &ignored);
  }
}

bool Transaction::begin(std::string* err) {
  // IMMEDIATE takes the write lock now, so a busy database fails here rather than partway through
  // the writes.
  if (!execSql(db_, "BEGIN IMMEDIATE", err)) return false;
  open_ = true;
  return true;
}

bool Transaction::commit(std::string* err) {
  if (!execSql(db_, "COMMIT", err)) return false;
  open_ = false;
  return true;
}

}  // namespace server
