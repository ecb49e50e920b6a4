// quilbo-server end to end: the inbox's id cursor (next and after).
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
#include "e2e/server_cursor.h"
#include "e2e/server_fixture.h"
#include "json/json.h"

namespace {

using namespace e2e::api;

// A fresh inbox answers next "m_0" in each of its three forms. After that, after=id returns only
// messages past that id, and next names the last message answered, or stays at the given cursor
// when nothing is returned.
TEST(ServerAfter, EveryAnswerNamesItsEndAndAfterIsExclusive) {
  Served fx;
  const Friends pair = aliceAndBobby(fx.api);
  const std::string &alice = pair.alice, &bob = pair.bob;
  // No query, since=0 and after=m_0 all give the same empty shape: a messages list, a positive now
  // and a null waited.
  for (const char* path : {"/api/bot/inbox?since=0", "/api/bot/inbox", "/api/bot/inbox?after=m_0"}) {
    SCOPED_TRACE(path);
    Answer a = fx.api.get(path, bob);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(strOf(a.json, "next"), "m_0");
    EXPECT_TRUE(json::isList(json::member(a.json, "messages")));
    EXPECT_GT(numOf(a.json, "now"), 0);
    EXPECT_TRUE(json::member(a.json, "waited").is_null());
  }
  // The threads listing carries no cursor, checked by the absence of "next" anywhere in its body.
  EXPECT_EQ(fx.api.get("/api/bot/threads", bob).body.find("next"), std::string::npos);

  // The three ids are kept in send order, which is also the order that after must list them in.
  const std::vector<std::string> sent = {said(fx.api, alice, "bobby", "one"),
                                         said(fx.api, alice, "bobby", "two"),
                                         said(fx.api, alice, "bobby", "three")};
  // Within the very second they were stamped in, every one is there.
  Answer all = after(fx.api, bob, "m_0");
  EXPECT_EQ(idsOf(all), sent);
  EXPECT_EQ(strOf(all.json, "next"), sent[2]);
  // after is exclusive: past sent[0] come sent[1] and sent[2], and nothing comes past sent[2].
  Answer rest = after(fx.api, bob, sent[0]);
  EXPECT_EQ(idsOf(rest), std::vector<std::string>(sent.begin() + 1, sent.end()));
  EXPECT_EQ(strOf(rest.json, "next"), sent[2]);
  Answer none = after(fx.api, bob, sent[2]);
  EXPECT_TRUE(idsOf(none).empty());
  EXPECT_EQ(strOf(none.json, "next"), sent[2]);

  // From since to after: what since holds back (the open second) comes after its next, once.
  Answer since = fx.api.get("/api/bot/inbox?since=0", bob);
  // since holds back the open second. Appending after(its next) must give exactly sent, so nothing
  // is lost or repeated at the join.
  std::vector<std::string> both = idsOf(since);
  for (const std::string& id : idsOf(after(fx.api, bob, strOf(since.json, "next")))) both.push_back(id);
  EXPECT_EQ(both, sent);

  // The sender filter works with after, and its next goes on from what it answered.
  const std::string carol = registerUser(fx.api, "carol");
  befriend(fx.api, carol, "bobby");
  const std::string fromCarol = said(fx.api, carol, "bobby", "from carol");
  // to filters by sender: after m_0 only carol's message matches, even though alice's three are
  // also in the inbox.
  Answer onlyCarol = after(fx.api, bob, "m_0", "&to=carol");
  EXPECT_EQ(idsOf(onlyCarol), std::vector<std::string>{fromCarol});
  // The filter value also takes a leading @. With no alice message past sent[2], next stays at
  // sent[2] and does not move to carol's later id.
  Answer onlyAlice = after(fx.api, bob, sent[2], "&to=@alice");
  EXPECT_TRUE(idsOf(onlyAlice).empty());
  EXPECT_EQ(strOf(onlyAlice.json, "next"), sent[2]);
  // stop returning 0 means the server exited cleanly.
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerAfter, ACutPageIsContinuedExactlyAfterItsLastMessage) {
  // Both cases shrink a page limit through a test-only setting, so they need the server's test
  // hooks.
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
    // A messages value of 500 marks the byte case. Case one sets "10", and case two sets "100000".
    Served fx(c.setting, std::to_string(c.messages != 500 ? c.messages : c.bytes));
    const Friends pair = aliceAndBobby(fx.api);
    std::vector<std::string> sent;
    auto end = Clock::now() + 20s;
    // Sending stops after count messages or 20 s, whichever comes first.
    while (static_cast<int>(sent.size()) < c.count && Clock::now() < end) {
      Answer a = say(fx.api, pair.alice, "bobby", c.text);
      // A second holds at most a page: the next second takes the rest.
      if (a.status == 429) {
        // 429 means the current second already holds a full page. Waiting for the next wall-clock
        // second lets the retry go through.
        waitPastSecond(static_cast<std::int64_t>(std::time(nullptr)));
        continue;
      }
      ASSERT_EQ(a.status, 200) << a.body;
      sent.push_back(strOf(json::member(a.json, "message"), "id"));
    }
    std::vector<std::string> got;
    std::string next = "m_0";
    int pages = 0;
    // Follows next page by page, up to 100 pages, until a page is empty. With 25 messages at 10
    // per page that is 10, 10, 5 and then an empty page, so pages is 3 at the break.
    for (; pages < 100; ++pages) {
      Answer a = after(fx.api, pair.bob, next);
      ASSERT_EQ(a.status, 200) << a.body;
      std::vector<std::string> ids = idsOf(a);
      EXPECT_LE(ids.size(), c.messages);
      // The byte limit applies to the whole answer body. In the message case the bound is 4 MiB,
      // far above.
      EXPECT_LE(a.body.size(), c.bytes);
      if (ids.empty()) {
        EXPECT_EQ(strOf(a.json, "next"), next);
        break;
      }
      EXPECT_EQ(strOf(a.json, "next"), ids.back());
      got.insert(got.end(), ids.begin(), ids.end());
      next = ids.back();
    }
    // At least three non-empty pages prove that the limit really cut the sequence.
    EXPECT_GT(pages, 2);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(fx.srv.stop(), 0);
  }
}

// Eight senders send 30 messages each while 16 readers chain after with wait=2. Every reader must
// end with exactly the accepted ids, ascending.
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
  // Reader 0 uses the registration token. The others log in again so that each holds its own wait.
  for (int r = 0; r < Readers; ++r) readerTokens.push_back(r == 0 ? bob : logIn(fx.api, "bobby"));

  std::mutex mu;
  // An ordered set, guarded by mu. This makes all ascending and drops nothing twice.
  std::set<std::int64_t> accepted;
  std::atomic<int> sendersLeft{Senders};
  // Mirrors accepted.size() so readers can check their progress without taking mu.
  std::atomic<std::size_t> acceptedCount{0};
  std::vector<std::vector<std::int64_t>> seen(Readers);
  std::vector<int> failures(Readers, 0);
  std::vector<std::thread> threads;
  for (int r = 0; r < Readers; ++r) {
    threads.emplace_back([&, r] {
      Api api(fx.srv.port());
      std::string next = "m_0";
      auto end = Clock::now() + 30s;
      // A reader goes on while any sender is running or it has seen fewer ids than were accepted,
      // and gives up after 30 s.
      while (Clock::now() < end && (sendersLeft > 0 || seen[r].size() < acceptedCount)) {
        Answer a = after(api, readerTokens[r], next, "&wait=2");
        // A failed request is counted and retried with the same next, so nothing is skipped.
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
  // 8 × 30 = 240 accepted messages.
  EXPECT_EQ(accepted.size(), static_cast<std::size_t>(Senders * Each));
  const std::vector<std::int64_t> all(accepted.begin(), accepted.end());
  for (int r = 0; r < Readers; ++r) {
    SCOPED_TRACE("reader " + std::to_string(r));
    EXPECT_EQ(failures[r], 0);
    // Equality with the sorted list proves completeness, no duplicates and id order at once.
    EXPECT_EQ(seen[r], all);
  }
  EXPECT_EQ(fx.srv.stop(), 0);
}

}  // namespace
