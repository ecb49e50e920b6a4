// quilbo-server end to end: the inbox that waits (wait), its bounds, its stop and a kill under it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/server_api.h"
#include "e2e/server_cursor.h"
#include "e2e/server_fixture.h"
#include "json/json.h"
#include "support/bounds.h"

namespace {

using namespace e2e::api;

TEST(ServerWait, ACommitAnswersEveryHeldWait) {
  Served fx;
  const Friends pair = aliceAndBobby(fx.api);
  HeldWaits held(fx.srv.port(), pair.bob, "m_0", 20, 4);
  ASSERT_TRUE(untilTokenIsFull(fx.srv.port(), pair.bob, "m_0"));
  auto sent = Clock::now();
  const std::string id = said(fx.api, pair.alice, "bobby", "wake up");
  held.join();
  for (std::size_t i = 0; i < held.answers.size(); ++i) {
    SCOPED_TRACE(i);
    const Answer& a = held.answers[i];
    EXPECT_EQ(idsOf(a), std::vector<std::string>{id});
    EXPECT_EQ(strOf(a.json, "next"), id);
    EXPECT_TRUE(waited(a));
    // The bound is generous (the wait is 20 s); bench/run measures how soon.
    EXPECT_LT(held.ends[i] - sent, 10s);
  }
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerWait, AWaitWithNothingComingEndsWithAnEmptyPageAndTheSameNext) {
  Served fx;
  const Friends pair = aliceAndBobby(fx.api);
  const std::string id = said(fx.api, pair.alice, "bobby", "before");
  auto start = Clock::now();
  Answer a = after(fx.api, pair.bob, id, "&wait=1");
  EXPECT_GE(Clock::now() - start, 900ms);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(idsOf(a).empty());
  EXPECT_EQ(strOf(a.json, "next"), id);
  EXPECT_TRUE(waited(a));
  // A commit to someone else does not end it either, nor does one from a sender filtered out.
  const std::string carol = registerUser(fx.api, "carol");
  befriend(fx.api, carol, "bobby");
  std::thread other([&] {
    Api api(fx.srv.port());
    said(api, carol, "bobby", "not for this filter");
    said(api, pair.bob, "alice", "not to bobby");
  });
  Answer filtered = after(fx.api, pair.bob, id, "&wait=2&to=alice");
  other.join();
  EXPECT_TRUE(idsOf(filtered).empty());
  EXPECT_TRUE(waited(filtered));
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerWait, ATokenHoldsFourWaitsAndAFifthIsAnsweredAtOnce) {
  Served fx;
  const Friends pair = aliceAndBobby(fx.api);
  // Held 8 s: the probe below must find all four held at once, and each held wait, once answered,
  // does not ask again, so a window of 3 s could close before the last of them got its place.
  HeldWaits held(fx.srv.port(), pair.bob, "m_0", 8, 4);
  // The probe that returns is the fifth, answered at once: empty, not held, the same next.
  ASSERT_TRUE(untilTokenIsFull(fx.srv.port(), pair.bob, "m_0"));
  // The bound is the token's, not the user's.
  Api other(fx.srv.port());
  Answer own = after(other, logIn(fx.api, "bobby"), "m_0", "&wait=1");
  EXPECT_EQ(own.status, 200);
  EXPECT_TRUE(waited(own));
  held.join();
  for (const Answer& a : held.answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(waited(a));
    EXPECT_TRUE(idsOf(a).empty());
  }
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerWait, TheServerHoldsNoMoreWaitsThanItsDescriptorsAllow) {
  e2e::Sandbox sb;
  // With 300 descriptors, (300 - 256) / 2 = 22 requests may wait at once.
  const std::string few = sb.dir() + "/few-descriptors";
  sb.write(few, "#!/bin/sh\nulimit -n 300 && exec '" + e2e::serverBin() + "' \"$@\"\n");
  std::filesystem::permissions(few, std::filesystem::perms::owner_all);
  ScopedEnv bin("QUILBO_SERVER_BIN", few);
  e2e::QuilboServer srv(sb.dir());
  Api api(srv.port());
  std::vector<std::string> tokens;
  for (int i = 0; i < 7; ++i) tokens.push_back(registerUser(api, "waiter" + std::to_string(i)));
  std::vector<std::unique_ptr<HeldWaits>> held;
  for (int i = 0; i < 6; ++i)
    held.push_back(std::make_unique<HeldWaits>(srv.port(), tokens[i], "m_0", 5, i < 5 ? 4 : 2));
  // The last token holds nothing: its wait is answered at once because the server is full.
  EXPECT_TRUE(untilTokenIsFull(srv.port(), tokens[6], "m_0"));
  for (auto& h : held) {
    h->join();
    for (const Answer& a : h->answers) EXPECT_TRUE(waited(a));
  }
  EXPECT_EQ(srv.stop(), 0);
}

TEST(ServerWait, SigtermAnswersHeldWaitsAtOnce) {
  Served fx;
  const Friends pair = aliceAndBobby(fx.api);
  HeldWaits held(fx.srv.port(), pair.bob, "m_0", 25, 4);
  ASSERT_TRUE(untilTokenIsFull(fx.srv.port(), pair.bob, "m_0"));
  auto stop = Clock::now();
  // The harness allows 5 s for the stop; an answer left to the drain's end would come to none.
  EXPECT_EQ(fx.srv.stop(), 0);
  held.join();
  for (std::size_t i = 0; i < held.answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(held.answers[i].status, 200) << held.answers[i].body;
    EXPECT_TRUE(idsOf(held.answers[i]).empty());
    EXPECT_EQ(strOf(held.answers[i].json, "next"), "m_0");
    EXPECT_LT(held.ends[i] - stop, 5s);
  }
}

TEST(ServerWait, ACallerWithoutAValidTokenIsRefusedBeforeItWaits) {
  Served fx;
  aliceAndBobby(fx.api);
  for (const std::string token : {"", "not-a-token"}) {
    SCOPED_TRACE(token);
    auto start = Clock::now();
    Answer a = after(fx.api, token, "m_0", "&wait=25");
    EXPECT_EQ(a.status, 401);
    EXPECT_LT(Clock::now() - start, 5s);
  }
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerWait, BadAfterAndWaitValuesAreRefused) {
  Served fx;
  const Friends pair = aliceAndBobby(fx.api);
  said(fx.api, pair.alice, "bobby", "so that a good wait answers at once");
  const std::string badAfter = "after 得是上一次 inbox 答复里的 next";
  const std::string badWait = "wait 得是 1 到 25 的整数（秒）";
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"after=m_0&wait=25", 200, ""},
      {"after=m_0&wait=1", 200, ""},
      {"after=m_0&wait=+1", 200, ""},
      {"after=m_0&wait=0", 400, badWait},
      {"after=m_0&wait=26", 400, badWait},
      {"after=m_0&wait=-1", 400, badWait},
      {"after=m_0&wait=1.5", 400, badWait},
      {"after=m_0&wait=x", 400, badWait},
      {"after=m_0&wait=", 400, badWait},
      {"after=", 400, badAfter},
      {"after=12", 400, badAfter},
      {"after=m_", 400, badAfter},
      {"after=m_-1", 400, badAfter},
      {"after=m_%2B1", 400, badAfter},
      {"after=m_1x", 400, badAfter},
      {"after=m_99999999999999999999", 400, badAfter},
      {"wait=5", 400, "wait 只能和 after 一起用"},
      {"since=0&wait=5", 400, "wait 只能和 after 一起用"},
      {"since=0&after=m_0", 400, "after 和 since 只能用一个"},
      {"after=m_0&since=x", 400, "after 和 since 只能用一个"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = fx.api.get("/api/bot/inbox?" + c.query, pair.bob);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error(), c.error);
  }
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerWait, KilledDuringWaitsItLosesNoAcknowledgedMessage) {
  e2e::Sandbox sb;
  auto srv = std::make_unique<e2e::QuilboServer>(sb.dir());
  Api api(srv->port());
  const Friends pair = aliceAndBobby(api);
  std::mutex mu;
  std::set<std::int64_t> acknowledged, delivered;
  std::atomic<bool> sending{true};
  // Waits held for one who gets nothing meanwhile: they are waiting when the kill comes.
  const std::string carol = registerUser(api, "carol");
  HeldWaits idle(srv->port(), carol, "m_0", 25, 4);
  ASSERT_TRUE(untilTokenIsFull(srv->port(), carol, "m_0"));
  std::vector<std::thread> threads;
  // Readers chaining after with waits while the server is killed under them.
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, port = srv->port()] {
      Api reader(port);
      std::string next = "m_0";
      for (int i = 0; i < 10000 && sending; ++i) {
        Answer a = after(reader, pair.bob, next, "&wait=5");
        if (a.status != 200) return;
        std::lock_guard<std::mutex> lock(mu);
        for (const std::string& id : idsOf(a)) delivered.insert(idNumber(id));
        next = strOf(a.json, "next");
      }
    });
  }
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&, port = srv->port()] {
      Api sender(port);
      for (int i = 0; i < 100000 && sending; ++i) {
        Answer a = say(sender, pair.alice, "bobby", "n" + std::to_string(i));
        if (a.status != 200) return;
        std::lock_guard<std::mutex> lock(mu);
        acknowledged.insert(idNumber(strOf(json::member(a.json, "message"), "id")));
      }
    });
  }
  for (auto end = std::chrono::steady_clock::now() + support::scaled(10s);
       std::chrono::steady_clock::now() < end;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (acknowledged.size() >= 300 && !delivered.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(::kill(srv->pid(), SIGKILL), 0);
  sending = false;
  for (std::thread& t : threads) t.join();
  idle.join();
  srv->stop();
  srv = std::make_unique<e2e::QuilboServer>(sb.dir());
  Api again(srv->port());
  std::vector<std::int64_t> stored;
  std::string next = "m_0";
  for (int page = 0; page < 1000; ++page) {
    Answer a = after(again, pair.bob, next);
    ASSERT_EQ(a.status, 200) << a.body;
    if (idsOf(a).empty()) break;
    for (const std::string& id : idsOf(a)) stored.push_back(idNumber(id));
    next = strOf(a.json, "next");
  }
  EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
  const std::set<std::int64_t> kept(stored.begin(), stored.end());
  EXPECT_EQ(kept.size(), stored.size());
  std::printf("%zu acknowledged, %zu delivered before the kill, %zu stored\n", acknowledged.size(),
              delivered.size(), kept.size());
  EXPECT_TRUE(std::includes(kept.begin(), kept.end(), acknowledged.begin(), acknowledged.end()));
  EXPECT_TRUE(std::includes(kept.begin(), kept.end(), delivered.begin(), delivered.end()));
  EXPECT_EQ(srv->stop(), 0);
}

}  // namespace
