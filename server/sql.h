#pragma once
// A thin layer over SQLite prepared statements: bound parameters only, every result checked.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace server {

// Prepared statements kept for reuse, by their SQL text. Not thread-safe: used under the store's lock.
class StmtCache {
 public:
  StmtCache() = default;
  ~StmtCache() { clear(); }
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  // A kept statement for sql (reset, no bindings), or nullptr when there is none.
  sqlite3_stmt* take(const char* sql);
  // Keeps st for the next take(sql); finalizes it when one is kept already.
  void give(const std::string& sql, sqlite3_stmt* st);
  // Finalizes every kept statement (before the connection is closed).
  void clear();

 private:
  std::unordered_map<std::string, sqlite3_stmt*> kept_;
};

// One prepared statement; ok() is false (and error() says why) once any step failed. With a
// cache, it is taken from and given back to it instead of being prepared and finalized each time.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql, StmtCache* cache = nullptr);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds parameter i (from 1) to an integer or a text; a failure is kept for error().
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, std::string_view v);
  // Advances: true when a row is ready, false at the end or on error (see ok()).
  bool step();
  // Runs a statement that returns no rows; false on error.
  bool run();
  // The last result code, the extended one (SQLITE_CONSTRAINT_UNIQUE and so on).
  int code() const { return code_; }
  // False once any step failed.
  bool ok() const { return ok_; }
  // What failed, for the log.
  std::string error() const;

  // Column col (from 0) of the current row as an integer, or as text ("" for NULL).
  std::int64_t integer(int col) const;
  std::string text(int col) const;

 private:
  sqlite3* db_;
  StmtCache* cache_;
  std::string sql_;  // kept only with a cache
  sqlite3_stmt* st_ = nullptr;
  int code_ = SQLITE_OK;
  bool ok_ = true;
  std::string where_;
};

// Runs SQL text without parameters (pragmas, BEGIN, COMMIT); false and *err on failure.
bool execSql(sqlite3* db, const char* sql, std::string* err);

// A transaction begun with BEGIN IMMEDIATE and rolled back unless commit() succeeded.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Starts the transaction (a write lock at once); false and *err when it cannot.
  bool begin(std::string* err);
  // Commits; false and *err when it fails (the destructor then rolls back).
  bool commit(std::string* err);

 private:
  sqlite3* db_;
  bool open_ = false;
};

}  // namespace server
