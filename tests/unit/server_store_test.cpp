// The store's statements against the ones they replaced, on one seeded database: the same
// answers for threads, the filtered inbox and the second new messages start after; and the
// unread counters against a recount, after writes, reads and failed reads.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "server/store.h"
#include "support/unread.h"

namespace {

// The statements as the server of schema version 1 ran them.
constexpr const char* OldThreads =
    "SELECT u.id, u.username, m.content, m.at, "
    "(SELECT count(*) FROM messages r WHERE r.from_id = c.peer AND r.to_id = ?1 AND r.is_read = 0) "
    "FROM (SELECT CASE WHEN from_id = ?1 THEN to_id ELSE from_id END AS peer, max(id) AS last_id "
    "      FROM messages WHERE from_id = ?1 OR to_id = ?1 GROUP BY peer) c "
    "JOIN messages m ON m.id = c.last_id JOIN users u ON u.id = c.peer "
    "ORDER BY m.id DESC";
constexpr const char* OldInbox =
    "SELECT m.id, m.at, m.content, u.username FROM messages m JOIN users u ON u.id = m.from_id "
    "WHERE m.to_id = ?1 AND m.at >= ?2 AND m.at < ?3 AND (?4 = 0 OR m.from_id = ?4) "
    "ORDER BY m.at, m.id LIMIT ?5";
constexpr const char* OldStart = "SELECT coalesce(max(at) + 1, 0) FROM messages";

// Public throughout: the rounds of a test act on it from lambdas.
class Seeded : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/quilbo-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/quilbo.db";
    std::string err;
    ASSERT_TRUE(store_.open(path_, &err)) << err;
    for (const char* name : {"alice", "bobby", "carol", "dave_", "erin_"}) {
      server::NewUser u;
      u.username = name;
      u.nickname = std::string(name) + " nick";
      u.passHash = "x";
      server::User made;
      bool taken = false;
      ASSERT_TRUE(store_.createUser(u, std::string("digest ") + name, &made, &taken, &err)) << err;
      users_.push_back(made);
    }
    // alice and bobby both ways; alice to carol only; dave to alice only; erin writes to nobody.
    send(0, 1, 3);
    send(1, 0, 2);
    send(0, 2, 1);
    send(3, 0, 2);
    send(0, 1, 1);
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(db_);
    store_.close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void send(int from, int to, int count) {
    for (int i = 0; i < count; ++i) {
      server::Message m;
      m.from = users_[from];
      m.toName = users_[to].username;
      m.kind = "say";
      m.content = users_[from].username + " to " + users_[to].username + " #" + std::to_string(i);
      bool tooFast = false;
      std::string err;
      ASSERT_TRUE(store_.addMessage(&m, users_[to].id, 256, &tooFast, &err)) << err;
      ASSERT_FALSE(tooFast);
      lastAt_ = m.at;
    }
  }
  // Waits until the second of the last message sent has passed, so that a page can hold it.
  void waitPastLast() {
    while (static_cast<std::int64_t>(std::time(nullptr)) <= lastAt_) ::usleep(20000);
  }
  // The pairs whose unread counter differs from a count of their unread messages.
  long long drift() {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, support::UnreadDrift, -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
    long long n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  }
  // The user's unread messages, counted from their flags.
  long long unreadOf(std::int64_t user) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT count(*) FROM messages WHERE to_id = ?1 AND is_read = 0", -1,
                                 &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(st, 1, user);
    long long n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  }
  // Runs SQL on a writing connection of the test's own, left open for the caller; nullptr on failure.
  sqlite3* writer(const char* text) {
    sqlite3* w = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &w), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(w, text, nullptr, nullptr, &msg), SQLITE_OK)
        << text << ": " << (msg != nullptr ? msg : "");
    sqlite3_free(msg);
    return w;
  }
  // Each thread as "peer|last|at|unread", by the old statement and by the store.
  std::vector<std::string> oldThreads(std::int64_t user) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, OldThreads, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    sqlite3_bind_int64(st, 1, user);
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))) + "|" +
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 2)) + "|" +
                    std::to_string(sqlite3_column_int64(st, 3)) + "|" +
                    std::to_string(sqlite3_column_int64(st, 4)));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::vector<std::string> newThreads(std::int64_t user) {
    std::vector<server::Thread> threads;
    std::int64_t now = 0;
    std::string err;
    EXPECT_TRUE(store_.threads(user, &threads, &now, &err)) << err;
    std::vector<std::string> out;
    for (const server::Thread& t : threads) {
      out.push_back(t.peer.username + "|" + t.last + "|" + std::to_string(t.lastAt) + "|" +
                    std::to_string(t.unread));
    }
    return out;
  }
  // The page as "id|at|content|from", by the old statement (which marks nothing) and by the store.
  std::vector<std::string> oldInbox(std::int64_t user, std::int64_t from, std::int64_t before) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, OldInbox, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    sqlite3_bind_int64(st, 1, user);
    sqlite3_bind_int64(st, 2, 0);
    sqlite3_bind_int64(st, 3, before);
    sqlite3_bind_int64(st, 4, from);
    sqlite3_bind_int64(st, 5, 501);
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.push_back(std::to_string(sqlite3_column_int64(st, 0)) + "|" +
                    std::to_string(sqlite3_column_int64(st, 1)) + "|" +
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 2)) + "|" +
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::vector<std::string> newInbox(std::int64_t user, std::int64_t from, std::int64_t* now) {
    std::vector<server::Message> page;
    std::string err;
    std::int64_t next = 0;
    EXPECT_TRUE(store_.inbox(
        user, 0, from, [](const server::Message&) { return std::size_t{100}; }, &page, now, &next, &err))
        << err;
    std::vector<std::string> out;
    for (const server::Message& m : page) {
      out.push_back(std::to_string(m.id) + "|" + std::to_string(m.at) + "|" + m.content + "|" +
                    m.from.username);
    }
    return out;
  }

  std::int64_t lastAt_ = 0;
  std::string dir_, path_;
  server::Store store_;
  std::vector<server::User> users_;
  sqlite3* db_ = nullptr;
};

TEST_F(Seeded, ThreadsAnswerAsTheOldStatementForEveryUser) {
  struct Round {
    const char* name;
    void (*act)(Seeded& t);
  };
  // Each round acts and then compares every user's threads, and the counters with a recount.
  const Round rounds[] = {
      {"nothing read", [](Seeded&) {}},
      {"alice read dave's only",
       [](Seeded& t) {
         t.waitPastLast();
         std::int64_t now = 0;
         EXPECT_EQ(t.newInbox(t.users_[0].id, t.users_[3].id, &now).size(), 2u);
       }},
      {"bobby read everything",
       [](Seeded& t) {
         std::int64_t now = 0;
         EXPECT_EQ(t.newInbox(t.users_[1].id, 0, &now).size(), 4u);
       }},
      {"more sent after the reads, carol's first to alice among them",
       [](Seeded& t) {
         t.send(1, 0, 1);
         t.send(2, 0, 2);
         t.send(0, 1, 1);
       }},
      {"alice read everything",
       [](Seeded& t) {
         t.waitPastLast();
         std::int64_t now = 0;
         EXPECT_EQ(t.newInbox(t.users_[0].id, 0, &now).size(), 7u);
       }},
  };
  for (const Round& round : rounds) {
    round.act(*this);
    for (const server::User& u : users_) {
      SCOPED_TRACE(u.username + ", " + round.name);
      EXPECT_EQ(newThreads(u.id), oldThreads(u.id));
    }
    SCOPED_TRACE(round.name);
    EXPECT_EQ(drift(), 0);
  }
  // The counts the comparison covers: erin has no conversation, alice unread from bobby at first.
  EXPECT_EQ(oldThreads(users_[4].id).size(), 0u);
}

TEST_F(Seeded, AFailedMarkLeavesTheCountersWithTheFlags) {
  struct Case {
    const char* name;
    const char* obstacle;  // run on a connection of the test's own, held over the page
  };
  // alice's page holds messages 4, 5 (bobby's) and 7, 8 (dave's); the trigger lets the mark
  // change some rows and then fails its statement, as a full disk would.
  const Case cases[] = {
      {"the write lock held by another connection", "BEGIN IMMEDIATE"},
      {"the mark failing half-way",
       "CREATE TRIGGER fail_mark BEFORE UPDATE OF is_read ON messages WHEN NEW.id = 8 "
       "BEGIN SELECT RAISE(ABORT, 'disk full'); END"},
  };
  waitPastLast();
  const long long unread = unreadOf(users_[0].id);
  ASSERT_EQ(unread, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite3* w = writer(c.obstacle);
    std::int64_t now = 0;
    EXPECT_EQ(newInbox(users_[0].id, 0, &now).size(), 4u);
    EXPECT_EQ(unreadOf(users_[0].id), unread);
    EXPECT_EQ(drift(), 0);
    EXPECT_EQ(sqlite3_exec(w, sqlite3_get_autocommit(w) != 0 ? "DROP TRIGGER fail_mark" : "ROLLBACK", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(w);
  }
  std::int64_t now = 0;
  EXPECT_EQ(newInbox(users_[0].id, 0, &now).size(), 4u);
  EXPECT_EQ(unreadOf(users_[0].id), 0);
  EXPECT_EQ(drift(), 0);
}

TEST_F(Seeded, TheFilteredInboxAnswersAsTheOldStatement) {
  struct Case {
    const char* name;
    int user, from;  // indexes into users_; from -1 for every sender
  };
  const Case cases[] = {
      {"alice from bobby", 0, 1},
      {"alice from dave", 0, 3},
      {"alice from erin, who never wrote", 0, 4},
      {"carol from bobby, who never wrote to her", 2, 1},
      {"bobby from everyone", 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t from = c.from < 0 ? 0 : users_[c.from].id;
    std::int64_t now = 0;
    std::vector<std::string> fresh = newInbox(users_[c.user].id, from, &now);
    EXPECT_EQ(fresh, oldInbox(users_[c.user].id, from, now));
  }
}

TEST_F(Seeded, NewMessagesStartAfterTheSameSecondAsBefore) {
  // A message stamped ahead of the clock: a reopened store must not stamp before it.
  const std::int64_t ahead = static_cast<std::int64_t>(std::time(nullptr)) + 1000;
  store_.close();
  sqlite3* w = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &w), SQLITE_OK);
  std::string insert =
      "INSERT INTO messages (from_id, to_id, kind, content, task, status, at) VALUES (2, 3, 'say', "
      "'ahead', '', '', " +
      std::to_string(ahead) + ")";
  ASSERT_EQ(sqlite3_exec(w, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(w, OldStart, -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  std::int64_t old = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(w);
  EXPECT_EQ(old, ahead + 1);
  std::string err;
  ASSERT_TRUE(store_.open(path_, &err)) << err;
  std::vector<server::Thread> threads;
  std::int64_t now = 0;
  ASSERT_TRUE(store_.threads(users_[0].id, &threads, &now, &err)) << err;
  EXPECT_EQ(now, old);
}

}  // namespace
