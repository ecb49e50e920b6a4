// quilbo-server end to end under attack: busy addresses, oversized and slow requests, pipelining,
// and the modes of its database files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/server_api.h"
#include "e2e/server_fixture.h"
#include "e2e/server_raw.h"
#include "json/json.h"
#include "support/bounds.h"

namespace {

using namespace e2e::api;
using namespace e2e::raw;

TEST(ServerListen, ASecondServerOnABusyAddressIsRefused) {
  Served fx;
  ASSERT_GT(fx.srv.port(), 0);
  const std::string where = "127.0.0.1:" + std::to_string(fx.srv.port());
  e2e::Run run{{"--listen", where, "--db", fx.sb.dir() + "/second.db"}};
  run.timeout = std::chrono::milliseconds(10000);
  e2e::Result r = fx.sb.exec(e2e::serverBin(), run);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quilbo-server: cannot listen on " + where + ": Address already in use\n");
  // The first one still answers.
  EXPECT_EQ(fx.api.get("/api/me").status, 401);
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerBodies, OversizedBodiesAreRefusedWithoutBeingHeld) {
  Served fx;
  struct Case {
    const char* name;
    std::string head;
    bool chunked;
    int status;
    std::string error;
  };
  const std::string tenMiB = std::to_string(10 * 1024 * 1024);
  const std::vector<Case> cases = {
      {"10 MiB chunked to say without a token",
       "POST /api/bot/say HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       true, 401, "要先登录"},
      {"10 MiB chunked to register",
       "POST /api/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       true, 413, "请求太大了（最多 16 KiB）"},
      {"10 MiB chunked to a path without a handler",
       "POST /api/nothing/here HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", true, 404,
       "没有这个接口"},
      {"10 MiB announced by Content-Length",
       "POST /api/bot/say HTTP/1.1\r\nHost: x\r\nContent-Length: " + tenMiB + "\r\n\r\n", false, 413,
       "请求太大了（最多 64 KiB）"},
  };
  ASSERT_GT(memoryKiB(fx.srv.pid(), "VmHWM"), 0);
  const std::string chunk(64 * 1024, 'x');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long before = memoryKiB(fx.srv.pid(), "VmHWM");
    Raw raw(fx.srv.port());
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.send(c.head));
    // Send the 10 MiB while reading: the answer may come (and the server stop reading) at any point.
    std::string got;
    RawAnswer a;
    auto end = Clock::now() + std::chrono::seconds(10);
    std::size_t sent = 0;
    bool open = true;
    while (open && Clock::now() < end) {
      std::string copy = got;
      if (cutAnswer(&copy, &a)) break;
      if (sent < 10u * 1024 * 1024) {
        std::string piece = c.chunked ? std::string(size) + chunk + "\r\n" : chunk;
        if (!raw.send(piece)) open = false;
        sent += chunk.size();
        open = open && raw.readFor(std::chrono::milliseconds(0), &got);
      } else {
        open = raw.readFor(std::chrono::milliseconds(100), &got);
      }
    }
    raw.readFor(std::chrono::milliseconds(0), &got);
    ASSERT_TRUE(cutAnswer(&got, &a)) << "no whole answer after " << sent << " bytes: " << got.substr(0, 200);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(errorOf(a.body), c.error);
    EXPECT_NE(a.head.find("Connection: close"), std::string::npos) << a.head;
    // None of it was held: the peak grew by less than the 10 MiB sent (by the 1 MiB bound and
    // its string's growth: about 2 MiB in a release build, up to 8 MiB under ASan's quarantine).
    long after = memoryKiB(fx.srv.pid(), "VmHWM");
    EXPECT_LT(after - before, 9 * 1024)
        << "peak resident memory " << before << " kB before, " << after << " kB after";
    std::printf("%s: peak %ld kB -> %ld kB\n", c.name, before, after);
  }
  EXPECT_EQ(fx.api.get("/api/me").status, 401);
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerSlowClients, HundredsOfSlowHeadsDoNotStarveANormalRequest) {
  Served fx;
  std::string token = registerUser(fx.api, "normal");
  const std::size_t slow = 256;
  std::vector<std::unique_ptr<Raw>> attackers;
  for (std::size_t i = 0; i < slow; ++i) {
    attackers.push_back(std::make_unique<Raw>(fx.srv.port()));
    ASSERT_TRUE(attackers.back()->ok());
  }
  const std::string head =
      "GET /api/me HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(200, 'p') + "\r\n\r\n";
  std::size_t at = 0;
  long long worst = 0;
  int answered = 0;
  // Six rounds, 300 ms apart: every attacker sends one more byte of its head, and a normal client
  // asks who it is between the rounds. (A count of rounds, not a time: under load a slow whoami
  // would leave fewer rounds in a fixed time.)
  const int rounds = 6;
  for (int i = 0; i < rounds; ++i) {
    for (auto& a : attackers) a->send(head.substr(at, 1));
    ++at;
    Api fresh(fx.srv.port());
    auto t0 = Clock::now();
    Answer me = fresh.get("/api/me", token);
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    worst = std::max(worst, ms);
    EXPECT_EQ(me.status, 200) << me.body;
    if (me.status == 200) ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::printf("whoami beside %zu slow heads: %d answers, slowest %lld ms\n", slow, answered, worst);
  EXPECT_EQ(answered, rounds);
  // A starved server would answer only when the slow heads are cut at their 10 s deadline: the
  // bound grows with the build's time factor but stays at half of that.
  const long long bound = std::min<long long>(support::scaled(std::chrono::milliseconds(1000)).count(), 5000);
  EXPECT_LT(worst, bound);
  attackers.clear();
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerSlowClients, AHeadOrBodyTricklingInIsCutAtItsPhaseDeadline) {
  SKIP_WITHOUT_TEST_HOOKS();
  // The deadline shrunk to 1 s for the test (10 s in service): each phase has one deadline as a
  // whole, so bytes arriving every 100 ms do not keep the connection.
  Served fx("QUILBO_SERVER_TEST_PHASE_MS", "1000");
  struct Case {
    const char* name;
    std::string start, trickle;
  };
  const std::vector<Case> cases = {
      {"head", "GET /api/me HTTP/1.1\r\n", "X-Slow: " + std::string(400, 's')},
      {"body",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n",
       std::string(499, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(fx.srv.port());
    ASSERT_TRUE(raw.ok());
    auto t0 = Clock::now();
    ASSERT_TRUE(raw.send(c.start));
    bool closed = false;
    std::string got;
    for (std::size_t i = 0; i < c.trickle.size() && !closed && Clock::now() - t0 < std::chrono::seconds(5);
         ++i) {
      raw.send(c.trickle.substr(i, 1));
      closed = !raw.readFor(std::chrono::milliseconds(100), &got);
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_TRUE(closed) << "still open after " << ms << " ms";
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 4000);
    EXPECT_EQ(got, "");
  }
  EXPECT_EQ(fx.api.get("/api/me").status, 401);
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerSlowClients, ABurstOfLoginsBeyondTheHashQueueIsRefusedAtOnce) {
  SKIP_WITHOUT_TEST_HOOKS();
  // One waiting place instead of 8 in service, so that the admitted logins end within seconds
  // even on a loaded machine.
  Served fx("QUILBO_SERVER_TEST_HASH_WAITING", "1");
  std::string token = registerUser(fx.api, "crowd");
  // Each login is an Argon2id run, two at a time: thirty at once overflow the short queue, and
  // the overflow is refused without waiting.
  const int logins = 30;
  std::vector<int> statuses(logins, 0);
  std::vector<std::string> errors(logins);
  std::vector<long long> millis(logins, 0);
  std::mutex mu;
  std::condition_variable told;
  int answered = 0, refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < logins; ++i) {
    threads.emplace_back([&, i] {
      Api own(fx.srv.port());
      auto t0 = Clock::now();
      Answer a = own.post("/api/login", Value{{"username", "crowd"}, {"password", "secret1"}});
      millis[i] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      statuses[i] = a.status;
      errors[i] = a.error();
      std::lock_guard<std::mutex> lock(mu);
      ++answered;
      refused += a.status == 200 ? 0 : 1;
      told.notify_all();
    });
  }
  // A refusal means the hashes and their queue are full: meanwhile the other endpoints are served
  // by their own workers.
  {
    std::unique_lock<std::mutex> lock(mu);
    told.wait_for(lock, support::scaled(std::chrono::seconds(10)),
                  [&] { return refused > 0 || answered == logins; });
    EXPECT_GT(refused, 0) << "no login refused before whoami";
  }
  auto t0 = Clock::now();
  EXPECT_EQ(fx.api.get("/api/me", token).status, 200);
  long long meMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  for (std::thread& t : threads) t.join();
  int ok = 0, busy = 0;
  long long slowestBusy = 0, slowestOk = 0;
  for (int i = 0; i < logins; ++i) {
    SCOPED_TRACE(i);
    if (statuses[i] == 200) {
      ++ok;
      slowestOk = std::max(slowestOk, millis[i]);
    } else {
      EXPECT_EQ(statuses[i], 503);
      EXPECT_EQ(errors[i], "服务器正忙，稍后再试");
      ++busy;
      slowestBusy = std::max(slowestBusy, millis[i]);
    }
  }
  std::printf(
      "%d logins: %d answered (slowest %lld ms), %d refused (slowest %lld ms); whoami meanwhile %lld ms\n",
      logins, ok, slowestOk, busy, slowestBusy, meMs);
  EXPECT_GE(ok, 2);
  EXPECT_GE(busy, 1);
  // Neither the refusals nor the whoami waited behind the queued hashes.
  EXPECT_LT(slowestBusy, slowestOk);
  EXPECT_LT(meMs, slowestOk);
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerPipelining, RequestsSentTogetherAreAnsweredInOrder) {
  Served fx;
  std::string token = registerUser(fx.api, "piper");
  const std::string login = R"({"username":"piper","password":"wrong12"})";
  Raw raw(fx.srv.port());
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(
      raw.send("GET /api/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
               "\r\n\r\n"
               "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(login.size()) + "\r\n\r\n" + login +
               "GET /api/nope HTTP/1.1\r\nHost: x\r\n\r\n"
               "GET /api/friends HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
               token + "\r\n\r\n"));
  std::string got;
  raw.readAnswers(4, std::chrono::seconds(10), &got);
  struct Want {
    int status;
    std::string body;
  };
  const std::vector<Want> wants = {
      {200, ""},
      {401, R"({"error":"用户名或密码不对"})"},
      {404, R"({"error":"没有这个接口"})"},
      {200, R"({"friends":[]})"},
  };
  for (const Want& w : wants) {
    RawAnswer a;
    ASSERT_TRUE(cutAnswer(&got, &a)) << "left: " << got;
    EXPECT_EQ(a.status, w.status);
    if (w.body.empty()) {
      EXPECT_EQ(strOf(json::member(parseOr(a.body), "user"), "username"), "piper") << a.body;
    } else {
      EXPECT_EQ(a.body, w.body);
    }
  }
  EXPECT_EQ(got, "");
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerDatabase, LooseModesAreTightenedAtStart) {
  e2e::Sandbox sb;
  const std::string db = sb.dir() + "/quilbo.db";
  {
    e2e::QuilboServer srv(sb.dir());
    Api api(srv.port());
    registerUser(api, "owner");
    EXPECT_EQ(srv.stop(), 0);
  }
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  // A WAL left behind, empty. The modes are tightened once the file has passed its checks, and by
  // then SQLite has given the WAL the database's mode.
  sb.write(db + "-wal", "");
  ASSERT_EQ(::chmod((db + "-wal").c_str(), 0640), 0);
  std::string logBefore = sb.read("quilbo-server.stderr");
  e2e::QuilboServer srv(sb.dir());
  Api api(srv.port());
  EXPECT_EQ(api.post("/api/login", Value{{"username", "owner"}, {"password", "secret1"}}).status, 200);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    struct stat st {};
    ASSERT_EQ(::stat((db + suffix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(srv.stop(), 0);
  std::string log = sb.read("quilbo-server.stderr").substr(logBefore.size());
  EXPECT_EQ(log.substr(0, log.find("\n", log.find("\n") + 1) + 1),
            "quilbo-server: " + db + " was readable by others (mode 0644); now 0600\n" +
                "quilbo-server: " + db + "-wal was readable by others (mode 0644); now 0600\n");
}

}  // namespace
