#pragma once
// What the store's source files share: reading rows back into its types, and the connection a
// read runs on.
#include <mutex>

#include "server/sql.h"
#include "server/store.h"

namespace server {

// The log's length, in pages, at which a commit is followed by a checkpoint (SQLite's default).
inline constexpr int CheckpointPages = 1000;

// The user in columns first..first+5: id, username, nickname, about, owner, is_bot.
User readUser(const Stmt& st, int first);

// One read-only connection and its prepared statements.
struct Store::Reader {
  sqlite3* db = nullptr;
  StmtCache cache;
  ~Reader() {
    cache.clear();
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

// A connection to read on, held for one call: an idle read-only connection, or for an in-memory
// database (which one connection holds alone) the writer under its lock.
class Store::Read {
 public:
  explicit Read(Store& s) : s_(s) {
    if (s.readers_.empty()) {
      lock_ = std::unique_lock<std::timed_mutex>(s.mu_);
      db = s.db_;
      cache = &s.cache_;
      return;
    }
    std::unique_lock<std::mutex> pool(s.poolMu_);
    s.poolCv_.wait(pool, [&s] { return !s.idle_.empty(); });
    r_ = s.idle_.back();
    s.idle_.pop_back();
    db = r_->db;
    cache = &r_->cache;
  }
  ~Read() {
    if (r_ == nullptr) return;
    {
      std::lock_guard<std::mutex> pool(s_.poolMu_);
      s_.idle_.push_back(r_);
    }
    s_.poolCv_.notify_one();
  }
  Read(const Read&) = delete;
  Read& operator=(const Read&) = delete;

  sqlite3* db = nullptr;
  StmtCache* cache = nullptr;

 private:
  Store& s_;
  Reader* r_ = nullptr;
  std::unique_lock<std::timed_mutex> lock_;
};

}  // namespace server
