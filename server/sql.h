#pragma once
// A thin layer over SQLite prepared statements: bound parameters only, every result checked.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace server {

// One prepared statement; ok() is false (and error() says why) once any step failed.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql);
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
