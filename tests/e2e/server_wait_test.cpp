// quilbo-server end to end: the inbox's id cursor (next, after) and the inbox that waits (wait).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/server_api.h"
#include "e2e/server_fixture.h"
#include "json/json.h"

namespace {

using namespace e2e::api;
using Clock = std::chrono::steady_clock;

std::int64_t idNumber(const std::string& id) { return id.size() > 2 ? std::stoll(id.substr(2)) : -1; }

std::vector<std::string> idsOf(const Answer& a) {
  std::vector<std::string> ids;
  for (const Value& m : json::member(a.json, "messages")) ids.push_back(strOf(m, "id"));
  return ids;
}

bool waited(const Answer& a) { return json::isTrue(json::member(a.json, "waited")); }

Answer after(Api& api, const std::string& token, const std::string& next, const std::string& more = "") {
  return api.get("/api/bot/inbox?after=" + next + more, token);
}

// The id of a message that was said, or "" (and a failure) when it was refused.
std::string said(Api& api, const std::string& token, const std::string& to, const std::string& text) {
  Answer a = say(api, token, to, text);
  EXPECT_EQ(a.status, 200) << a.body;
  return strOf(json::member(a.json, "message"), "id");
}

// Another login of a user: a token of its own.
std::string logIn(Api& api, const std::string& name) {
  Answer a = api.post("/api/login", Value{{"username", name}, {"password", "secret1"}});
  EXPECT_EQ(a.status, 200) << a.body;
  return strOf(a.json, "token");
}

// Returns once the token holds as many waits as it may: a further wait is then answered at once
// rather than held (each probe that is held ends after its one second).
bool untilTokenIsFull(int port, const std::string& token, const std::string& next) {
  Api probe(port);
  for (int i = 0; i < 30; ++i) {
    Answer a = after(probe, token, next, "&wait=1");
    if (a.status == 200 && !waited(a) && idsOf(a).empty()) return true;
  }
  return false;
}

// Waits held on one token: each asks again when it was answered at once because the token was
// full (a probe may have held its place for a moment), and keeps its last answer.
struct HeldWaits {
  HeldWaits(int port, const std::string& token, const std::string& next, int seconds, int count) {
    answers.resize(static_cast<std::size_t>(count));
    ends.resize(answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      threads.emplace_back([this, port, token, next, seconds, i] {
        Api api(port);
        auto end = Clock::now() + 20s;
        do {
          answers[i] = after(api, token, next, "&wait=" + std::to_string(seconds));
        } while (answers[i].status == 200 && !waited(answers[i]) && idsOf(answers[i]).empty() &&
                 Clock::now() < end);
        ends[i] = Clock::now();
      });
    }
  }
  void join() {
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
  ~HeldWaits() { join(); }
  std::vector<Answer> answers;
  std::vector<Clock::time_point> ends;
  std::vector<std::thread> threads;
};

TEST(ServerAfter, EveryAnswerNamesItsEndAndAfterIsExclusive) {
  Served fx;
  const Friends pair = aliceAndBobby(fx.api);
  const std::string &alice = pair.alice, &bob = pair.bob;
  for (const char* path : {"/api/bot/inbox?since=0", "/api/bot/inbox", "/api/bot/inbox?after=m_0"}) {
    SCOPED_TRACE(path);
    Answer a = fx.api.get(path, bob);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(strOf(a.json, "next"), "m_0");
    EXPECT_TRUE(json::isList(json::member(a.json, "messages")));
    EXPECT_GT(numOf(a.json, "now"), 0);
    EXPECT_TRUE(json::member(a.json, "waited").is_null());
  }
  EXPECT_EQ(fx.api.get("/api/bot/threads", bob).body.find("next"), std::string::npos);

  const std::vector<std::string> sent = {said(fx.api, alice, "bobby", "one"),
                                         said(fx.api, alice, "bobby", "two"),
                                         said(fx.api, alice, "bobby", "three")};
  // Within the very second they were stamped in, every one is there.
  Answer all = after(fx.api, bob, "m_0");
  EXPECT_EQ(idsOf(all), sent);
  EXPECT_EQ(strOf(all.json, "next"), sent[2]);
  Answer rest = after(fx.api, bob, sent[0]);
  EXPECT_EQ(idsOf(rest), std::vector<std::string>(sent.begin() + 1, sent.end()));
  EXPECT_EQ(strOf(rest.json, "next"), sent[2]);
  Answer none = after(fx.api, bob, sent[2]);
  EXPECT_TRUE(idsOf(none).empty());
  EXPECT_EQ(strOf(none.json, "next"), sent[2]);

  // From since to after: what since holds back (the open second) comes after its next, once.
  Answer since = fx.api.get("/api/bot/inbox?since=0", bob);
  std::vector<std::string> both = idsOf(since);
  for (const std::string& id : idsOf(after(fx.api, bob, strOf(since.json, "next")))) both.push_back(id);
  EXPECT_EQ(both, sent);

  // The sender filter works with after, and its next goes on from what it answered.
  const std::string carol = registerUser(fx.api, "carol");
  befriend(fx.api, carol, "bobby");
  const std::string fromCarol = said(fx.api, carol, "bobby", "from carol");
  Answer onlyCarol = after(fx.api, bob, "m_0", "&to=carol");
  EXPECT_EQ(idsOf(onlyCarol), std::vector<std::string>{fromCarol});
  Answer onlyAlice = after(fx.api, bob, sent[2], "&to=@alice");
  EXPECT_TRUE(idsOf(onlyAlice).empty());
  EXPECT_EQ(strOf(onlyAlice.json, "next"), sent[2]);
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerAfter, ACutPageIsContinuedExactlyAfterItsLastMessage) {
  SKIP_WITHOUT_TEST_HOOKS();
  struct Case {
    const char* name;
    const char* setting;
    std::size_t messages, bytes;
    std::string text;
    int count;
  };
  const std::vector<Case> cases = {
      {"pages of 10 messages", "QUILBO_SERVER_TEST_PAGE_MESSAGES", 10, 4 * 1024 * 1024, "x", 25},
      {"pages of 100000 bytes", "QUILBO_SERVER_TEST_PAGE_BYTES", 500, 100000, std::string(4000, '<'), 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served fx(c.setting, std::to_string(c.messages != 500 ? c.messages : c.bytes));
    const Friends pair = aliceAndBobby(fx.api);
    std::vector<std::string> sent;
    auto end = Clock::now() + 20s;
    while (static_cast<int>(sent.size()) < c.count && Clock::now() < end) {
      Answer a = say(fx.api, pair.alice, "bobby", c.text);
      // A second holds at most a page: the next second takes the rest.
      if (a.status == 429) {
        waitPastSecond(static_cast<std::int64_t>(std::time(nullptr)));
        continue;
      }
      ASSERT_EQ(a.status, 200) << a.body;
      sent.push_back(strOf(json::member(a.json, "message"), "id"));
    }
    std::vector<std::string> got;
    std::string next = "m_0";
    int pages = 0;
    for (; pages < 100; ++pages) {
      Answer a = after(fx.api, pair.bob, next);
      ASSERT_EQ(a.status, 200) << a.body;
      std::vector<std::string> ids = idsOf(a);
      EXPECT_LE(ids.size(), c.messages);
      EXPECT_LE(a.body.size(), c.bytes);
      if (ids.empty()) {
        EXPECT_EQ(strOf(a.json, "next"), next);
        break;
      }
      EXPECT_EQ(strOf(a.json, "next"), ids.back());
      got.insert(got.end(), ids.begin(), ids.end());
      next = ids.back();
    }
    EXPECT_GT(pages, 2);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(fx.srv.stop(), 0);
  }
}

TEST(ServerAfter, ConcurrentSaysReachEveryChainedReaderOnceInIdOrder) {
  Served fx;
  const std::string bob = registerUser(fx.api, "bobby");
  constexpr int Senders = 8, Readers = 16, Each = 30;
  std::vector<std::string> senderTokens;
  for (int s = 0; s < Senders; ++s) {
    senderTokens.push_back(registerUser(fx.api, "sender" + std::to_string(s)));
    befriend(fx.api, senderTokens.back(), "bobby");
  }
  // Every reader its own login, so that each may hold its waits.
  std::vector<std::string> readerTokens;
  for (int r = 0; r < Readers; ++r) readerTokens.push_back(r == 0 ? bob : logIn(fx.api, "bobby"));

  std::mutex mu;
  std::set<std::int64_t> accepted;
  std::atomic<int> sendersLeft{Senders};
  std::atomic<std::size_t> acceptedCount{0};
  std::vector<std::vector<std::int64_t>> seen(Readers);
  std::vector<int> failures(Readers, 0);
  std::vector<std::thread> threads;
  for (int r = 0; r < Readers; ++r) {
    threads.emplace_back([&, r] {
      Api api(fx.srv.port());
      std::string next = "m_0";
      auto end = Clock::now() + 30s;
      while (Clock::now() < end && (sendersLeft > 0 || seen[r].size() < acceptedCount)) {
        Answer a = after(api, readerTokens[r], next, "&wait=2");
        if (a.status != 200) {
          ++failures[r];
          continue;
        }
        for (const std::string& id : idsOf(a)) seen[r].push_back(idNumber(id));
        next = strOf(a.json, "next");
      }
    });
  }
  for (int s = 0; s < Senders; ++s) {
    threads.emplace_back([&, s] {
      Api api(fx.srv.port());
      for (int i = 0; i < Each; ++i) {
        Answer a = say(api, senderTokens[s], "bobby", std::to_string(s) + ":" + std::to_string(i));
        if (a.status != 200) continue;
        std::lock_guard<std::mutex> lock(mu);
        accepted.insert(idNumber(strOf(json::member(a.json, "message"), "id")));
        acceptedCount = accepted.size();
      }
      --sendersLeft;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(accepted.size(), static_cast<std::size_t>(Senders * Each));
  const std::vector<std::int64_t> all(accepted.begin(), accepted.end());
  for (int r = 0; r < Readers; ++r) {
    SCOPED_TRACE("reader " + std::to_string(r));
    EXPECT_EQ(failures[r], 0);
    EXPECT_EQ(seen[r], all);
  }
  EXPECT_EQ(fx.srv.stop(), 0);
}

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
  HeldWaits held(fx.srv.port(), pair.bob, "m_0", 3, 4);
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
  for (int i = 0; i < 1000; ++i) {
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
