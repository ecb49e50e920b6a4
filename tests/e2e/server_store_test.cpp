// quilbo-server end to end on its database: the checks at start, the upgrade of a database made
// by an earlier version, reads beside another process's write lock, and a full disk.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/server_api.h"
#include "e2e/server_fixture.h"
#include "support/unread.h"

namespace {

using namespace e2e::api;
using namespace std::chrono_literals;

// Runs SQL on a database file with its own connection; a failure is recorded on the test.
void sql(const std::string& db, const std::string& text) {
  sqlite3* h = nullptr;
  int rc = sqlite3_open(db.c_str(), &h);
  char* msg = nullptr;
  if (rc == SQLITE_OK) rc = sqlite3_exec(h, text.c_str(), nullptr, nullptr, &msg);
  EXPECT_EQ(rc, SQLITE_OK) << text << ": " << (msg != nullptr ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  sqlite3_close(h);
}

// One integer from a database file.
long long sqlInt(const std::string& db, const std::string& text) {
  sqlite3* h = nullptr;
  long long v = -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(h, text.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    v = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return v;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The rows of a database file, as text, one line each: every table but tokens (a login adds one).
std::string rowsOf(const std::string& db) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "cannot open " + db;
  for (const char* table : {"users", "friends", "messages"}) {
    sqlite3_stmt* st = nullptr;
    std::string q = std::string("SELECT * FROM ") + table;
    if (sqlite3_prepare_v2(h, q.c_str(), -1, &st, nullptr) != SQLITE_OK)
      return "cannot read " + std::string(table);
    while (sqlite3_step(st) == SQLITE_ROW) {
      out += table;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* v = sqlite3_column_text(st, i);
        out += std::string("|") + (v != nullptr ? reinterpret_cast<const char*>(v) : "NULL");
      }
      out += '\n';
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

// The pairs' unread counters that are not 0, as "TO<-FROM:N" words in order.
std::string countsOf(const std::string& db) {
  sqlite3* h = nullptr;
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(h, "SELECT to_id, from_id, n FROM unread WHERE n <> 0 ORDER BY to_id, from_id", -1,
                         &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!out.empty()) out += ' ';
      out += std::to_string(sqlite3_column_int64(st, 0)) + "<-" +
             std::to_string(sqlite3_column_int64(st, 1)) + ":" + std::to_string(sqlite3_column_int64(st, 2));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

e2e::Result startOn(e2e::Sandbox& sb, const std::string& db) {
  e2e::Run run{{"--listen", "127.0.0.1:0", "--db", db}};
  run.timeout = 10s;
  return sb.exec(e2e::serverBin(), run);
}

// A database made by this server with one account, closed.
void madeByServer(const std::string& dir) {
  e2e::QuilboServer srv(dir);
  Api api(srv.port());
  registerUser(api, "owner");
  EXPECT_EQ(srv.stop(), 0);
}

TEST(ServerDatabaseStart, RefusesWhatItCannotTrustAndLeavesItUnchanged) {
  e2e::Sandbox sb;
  struct Case {
    const char* name;
    std::string file;
    void (*make)(const std::string& dir, const std::string& db);
    std::string err;  // after "quilbo-server: " and the path where it is given
    bool withPath;
  };
  const std::vector<Case> cases = {
      {"another program's database", "foreign.db",
       [](const std::string&, const std::string& db) {
         sql(db, "CREATE TABLE notes (x); INSERT INTO notes VALUES (1);");
       },
       "DB is not a quilbo-server database", false},
      {"another program's, with a version of its own", "versioned.db",
       [](const std::string&, const std::string& db) {
         sql(db, "PRAGMA user_version = 1; CREATE TABLE users (x);");
       },
       "DB is not a quilbo-server database", false},
      {"a newer schema of ours", "newer.db",
       [](const std::string&, const std::string& db) {
         sql(db, "PRAGMA application_id = 0x51535256; PRAGMA user_version = 9; CREATE TABLE users (x);");
       },
       ": the database has schema version 9, newer than this server's 4; use a newer quilbo-server", true},
      {"not a database", "garbage.db",
       [](const std::string&, const std::string& db) {
         std::ofstream(db, std::ios::binary) << std::string(4096, 'x');
       },
       ": file is not a database", true},
      {"corrupted pages", "corrupt/quilbo.db",
       [](const std::string& dir, const std::string& db) {
         std::filesystem::create_directories(dir + "/corrupt");
         madeByServer(dir + "/corrupt");
         std::fstream f(db, std::ios::binary | std::ios::in | std::ios::out);
         // The head of the second page and all of it: no b-tree page of that type exists.
         f.seekp(4096);
         f << std::string(4096, '\x5a');
       },
       ": the database fails its check (", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = sb.dir() + "/" + c.file;
    c.make(sb.dir(), db);
    const std::string before = fileBytes(db);
    e2e::Result r = startOn(sb, db);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string want = "quilbo-server: " + (c.withPath ? db : std::string()) + c.err;
    if (c.err.back() == '(') {
      // SQLite's own words for the damage follow, on the same one line.
      EXPECT_EQ(r.err.substr(0, want.size()), want) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
      EXPECT_EQ(r.err, want + "\n");
    }
    EXPECT_TRUE(fileBytes(db) == before) << "the file was changed";
    EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  }
}

TEST(ServerDatabaseStart, ADatabaseOnAReadOnlyFileSystemIsRefused) {
  e2e::Sandbox sb;
  const std::string dir = sb.dir() + "/ro";
  std::filesystem::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                 << "): a read-only file system needs one";
  }
  madeByServer(dir);
  const std::string db = dir + "/quilbo.db";
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=4m"), 0)
      << std::strerror(errno);
  e2e::Result r = startOn(sb, db);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quilbo-server: " + db + ": the database is read-only to this server\n");
  EXPECT_EQ(::umount2(dir.c_str(), MNT_DETACH), 0);
}

TEST(ServerUpgrade, ADatabaseOfAnOlderSchemaIsUpgradedInPlace) {
  struct Login {
    const char* name;
    std::string threads;  // the threads list, as the server of the fixture's version answered it
  };
  struct Case {
    const char* fixture;
    int version;
    std::vector<Login> logins;  // password secret1
    std::string unread;         // the pairs' counts after the upgrade, as countsOf writes them
  };
  const std::vector<Case> cases = {
      // Schema 1: alice and bobby, friends; two says from alice (read by bobby) and a report from
      // bobby (unread).
      {"landed_v1.db",
       1,
       {{"alice",
         R"([{"at":1797463477,"charId":"dm:alice:bobby","isBot":false,"last":"second","nickname":"Bobby","peer":"bobby","unread":1}])"},
        {"bobby",
         R"([{"at":1797463477,"charId":"dm:alice:bobby","isBot":true,"last":"second","nickname":"Alice","peer":"alice","unread":0}])"}},
       "1<-2:1"},
      // Schema 2: alice, bobby and carol; alice wrote to bobby twice (read) and once more (unread),
      // carol to alice twice (unread), bobby to alice once (read by the filtered inbox).
      {"landed_v2.db",
       2,
       {{"alice",
         R"([{"at":1797503241,"charId":"dm:alice:bobby","isBot":false,"last":"bobby back","nickname":"bobby","peer":"bobby","unread":0},)"
         R"({"at":1797503241,"charId":"dm:alice:carol","isBot":true,"last":"carol again","nickname":"carol","peer":"carol","unread":2}])"},
        {"bobby",
         R"([{"at":1797503241,"charId":"dm:alice:bobby","isBot":true,"last":"bobby back","nickname":"alice","peer":"alice","unread":1}])"},
        {"carol",
         R"([{"at":1797503241,"charId":"dm:alice:carol","isBot":true,"last":"carol again","nickname":"alice","peer":"alice","unread":0}])"}},
       "1<-3:2 2<-1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    e2e::Sandbox sb;
    const std::string db = sb.dir() + "/quilbo.db";
    std::filesystem::copy_file(std::string(QUILBO_TEST_FIXTURES "/") + c.fixture, db);
    ASSERT_EQ(sqlInt(db, "PRAGMA user_version"), c.version);
    const std::string before = rowsOf(db);
    {
      e2e::QuilboServer srv(sb.dir());
      ASSERT_GT(srv.port(), 0);
      Api api(srv.port());
      for (const Login& l : c.logins) {
        SCOPED_TRACE(l.name);
        Answer in = api.post("/api/login", Value{{"username", l.name}, {"password", "secret1"}});
        ASSERT_EQ(in.status, 200) << in.body;
        Answer t = api.get("/api/bot/threads", strOf(in.json, "token"));
        EXPECT_EQ(json::writeCompact(json::member(t.json, "threads")), l.threads);
      }
      EXPECT_EQ(srv.stop(), 0);
    }
    std::string log = sb.read("quilbo-server.stderr");
    EXPECT_EQ(log.substr(0, log.find('\n') + 1), "quilbo-server: upgraded the database from schema version " +
                                                     std::to_string(c.version) + " to 4\n");
    EXPECT_EQ(sqlInt(db, "PRAGMA user_version"), 4);
    EXPECT_EQ(sqlInt(db, "PRAGMA application_id"), 0x51535256);
    EXPECT_EQ(sqlInt(db,
                     "SELECT count(*) FROM sqlite_schema WHERE name IN "
                     "('messages_from', 'unread', 'unread_insert', 'unread_update', 'unread_delete', "
                     "'messages_after')"),
              6);
    EXPECT_EQ(sqlInt(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'messages_unread'"), 0);
    EXPECT_EQ(rowsOf(db), before);
    EXPECT_EQ(countsOf(db), c.unread);
    EXPECT_EQ(sqlInt(db, support::UnreadDrift), 0);
    // Started again, it has nothing to upgrade.
    {
      e2e::QuilboServer srv(sb.dir());
      EXPECT_GT(srv.port(), 0);
      EXPECT_EQ(srv.stop(), 0);
    }
    EXPECT_EQ(sb.read("quilbo-server.stderr").find("upgraded", log.size()), std::string::npos);
  }
}

TEST(ServerStore, ReadsAreAnsweredWhileAnotherProcessHoldsTheWriteLock) {
  Served fx;
  Friends f = aliceAndBobby(fx.api);
  Answer sent = say(fx.api, f.alice, "bobby", "before the lock");
  ASSERT_EQ(sent.status, 200) << sent.body;
  waitPastSecond(numOf(json::member(sent.json, "message"), "at"));
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((fx.sb.dir() + "/quilbo.db").c_str(), &h), SQLITE_OK);
  char* msg = nullptr;
  ASSERT_EQ(sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, &msg), SQLITE_OK) << msg;
  // Every read is answered beside the held lock, the page with its message too (its read marker
  // waits a moment and gives up).
  EXPECT_EQ(fx.api.get("/api/me", f.bob).status, 200);
  EXPECT_EQ(fx.api.get("/api/friends", f.bob).status, 200);
  Answer threads = fx.api.get("/api/bot/threads", f.bob);
  EXPECT_EQ(threads.status, 200);
  Answer inbox = fx.api.get("/api/bot/inbox?since=0", f.bob);
  EXPECT_EQ(inbox.status, 200) << inbox.body;
  ASSERT_EQ(json::member(inbox.json, "messages").size(), 1u) << inbox.body;
  EXPECT_EQ(strOf(json::member(inbox.json, "messages")[0], "content"), "before the lock");
  EXPECT_EQ(sqlite3_exec(h, "COMMIT", nullptr, nullptr, &msg), SQLITE_OK);
  sqlite3_close(h);
  // Writes go on once the lock is gone.
  EXPECT_EQ(say(fx.api, f.alice, "bobby", "after the lock").status, 200);
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerStore, OnAFullDiskPagesAreServedAndSendsRefusedWithNothingAcknowledgedLost) {
  e2e::Sandbox sb;
  const std::string dir = sb.dir() + "/disk";
  std::filesystem::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
  }
  std::vector<std::string> acked;
  int refused = 0;
  {
    e2e::QuilboServer srv(dir);
    Api api(srv.port());
    Friends f = aliceAndBobby(api);
    for (int i = 0; i < 3; ++i) {
      Answer a = say(api, f.alice, "bobby", "message " + std::to_string(i));
      ASSERT_EQ(a.status, 200) << a.body;
      acked.push_back(strOf(json::member(a.json, "message"), "id"));
    }
    // Fill what is left of the disk.
    {
      std::FILE* filler = std::fopen((dir + "/filler").c_str(), "wb");
      ASSERT_NE(filler, nullptr);
      const std::string block(4096, 'f');
      while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
      }
      std::fclose(filler);
    }
    std::int64_t last = 0;
    for (int i = 0; i < 200 && refused < 3; ++i) {
      Answer a = say(api, f.alice, "bobby", "on a full disk " + std::to_string(i) + std::string(2000, 'x'));
      if (a.status == 200) {
        acked.push_back(strOf(json::member(a.json, "message"), "id"));
        last = numOf(json::member(a.json, "message"), "at");
      } else {
        EXPECT_EQ(a.status, 500) << a.body;
        ++refused;
      }
    }
    EXPECT_EQ(refused, 3);
    waitPastSecond(std::max<std::int64_t>(last, static_cast<std::int64_t>(std::time(nullptr))));
    Answer page = api.get("/api/bot/inbox?since=0", f.bob);
    EXPECT_EQ(page.status, 200) << page.body;
    std::vector<std::string> got;
    for (const Value& m : json::member(page.json, "messages")) got.push_back(strOf(m, "id"));
    EXPECT_EQ(got, acked);
    EXPECT_EQ(api.get("/api/bot/inbox?since=0&to=alice", f.bob).status, 200);
    EXPECT_EQ(api.get("/api/bot/threads", f.bob).status, 200);
    EXPECT_EQ(srv.stop(), 0);
  }
  // The marks that failed on the full disk left the counters with the flags they count.
  EXPECT_EQ(sqlInt(dir + "/quilbo.db", support::UnreadDrift), 0);
  EXPECT_EQ(::umount2(dir.c_str(), MNT_DETACH), 0);
}

}  // namespace
