// quilbo-server end to end: reading since, the since boundary and many clients at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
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

TEST(ServerSince, MessagesAroundSecondBoundariesArriveExactlyOnce) {
  Served fx;
  const Friends pair = aliceAndBobby(fx.api);
  // The sender thread fills sent while this thread polls; sent is read only after join, so it
  // needs no lock.
  const std::string &alice = pair.alice, &bob = pair.bob;
  // The poller starts from the server's own "now" read with Bob's token, with no ids and no
  // failures yet, so it sees only what is sent from here on.
  Poller p{Api(fx.srv.port()), bob, numOf(fx.api.get("/api/bot/threads", bob).json, "now"), {}, 0};

  std::vector<std::string> sent;
  std::atomic<bool> sending{true};
  // Sends every 15 ms for 2.5 s, so many messages land just before and just after a second turns
  // over, while the 40 ms polls below cut across those boundaries.
  std::thread sender([&] {
    Api out(fx.srv.port());
    auto end = std::chrono::steady_clock::now() + 2500ms;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      Answer a = say(out, alice, "bobby", std::to_string(i) + "n");
      if (a.status == 200) sent.push_back(strOf(json::member(a.json, "message"), "id"));
      std::this_thread::sleep_for(15ms);
    }
    sending = false;
  });
  while (sending) {
    p.poll();
    std::this_thread::sleep_for(40ms);
  }
  sender.join();
  ASSERT_FALSE(sent.empty());
  // Waits until the current second has passed before the final poll, so that poll can reach the
  // last messages sent.
  waitPastSecond(static_cast<std::int64_t>(std::time(nullptr)));
  p.poll();
  EXPECT_EQ(p.failures, 0);
  // Exact equality checks order as well as that no message is lost or delivered twice.
  EXPECT_EQ(p.ids, sent);
  EXPECT_EQ(fx.srv.stop(), 0);
}

// since= follows the client's integer rule once the query is decoded: one sign, digits, the int64
// range, white space around it allowed; anything else is refused rather than read as 24 hours.
TEST(ServerSince, ReadsSinceAsTheClientReadsAnInteger) {
  Served fx;
  const Friends pair = aliceAndBobby(fx.api);
  Answer hi = say(fx.api, pair.alice, "bobby", "hi");
  ASSERT_EQ(hi.status, 200) << hi.body;
  // Waits past hi's second, so any accepted since up to that second returns hi. A since of int64's
  // maximum lies after it and returns nothing.
  waitPastSecond(numOf(json::member(hi.json, "message"), "at"));
  struct Case {
    std::string since;
    int status;
    std::size_t messages;
  };
  // Each since is URL-decoded first. "%2B5" becomes "+5" and is read as 5. "+-5" becomes " -5" and
  // is read as -5. "5%205" becomes "5 5" and is refused.
  const Case cases[] = {
      {"5", 200, 1},
      {"%2B5", 200, 1},
      {"-5", 200, 1},
      {"%2B-5", 400, 0},
      {"-%2B5", 400, 0},
      {"%2B%2B5", 400, 0},
      {"+-5", 200, 1},  // a bare + is a space: " -5"
      {"%205%20", 200, 1},
      {"5%205", 400, 0},
      {"9223372036854775807", 200, 0},
      {"9223372036854775808", 400, 0},
      {"-9223372036854775809", 400, 0},
      {"", 400, 0},
      {"%2B", 400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("since=" + c.since);
    Answer a = fx.api.get("/api/bot/inbox?since=" + c.since, pair.bob);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Refused cases carry the since error text, and accepted ones carry no error at all.
    EXPECT_EQ(a.error(), c.status == 400 ? "since 得是 Unix 秒（整数）" : "") << a.body;
    EXPECT_EQ(json::member(a.json, "messages").size(), c.messages) << a.body;
  }
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerSince, AFullPageEndsAtAWholeSecond) {
  Served fx;
  const Friends pair = aliceAndBobby(fx.api);
  const std::string &alice = pair.alice, &bob = pair.bob;
  std::vector<std::string> sent;
  std::map<std::string, std::int64_t> atOf;
  // i advances only on a 200, so a message refused with 429 is sent again with the same text once
  // the second has passed. The 620 messages exceed one page of 500.
  for (int i = 0; i < 620;) {
    Answer a = say(fx.api, alice, "bobby", std::to_string(i));
    if (a.status == 429) {
      // Bobby's second is full (a page): the next second takes the rest.
      EXPECT_EQ(a.error(), "发得太快了，稍后再试");
      waitPastSecond(static_cast<std::int64_t>(std::time(nullptr)));
      continue;
    }
    ASSERT_EQ(a.status, 200) << a.body;
    ++i;
    const Value& m = json::member(a.json, "message");
    sent.push_back(strOf(m, "id"));
    atOf[sent.back()] = numOf(m, "at");
  }
  // Waits past the last message's second, so every message sent can be read.
  waitPastSecond(atOf[sent.back()]);
  Answer first = fx.api.get("/api/bot/inbox?since=0", bob);
  const Value& page = json::member(first.json, "messages");
  std::int64_t now = numOf(first.json, "now");
  ASSERT_FALSE(page.empty());
  std::size_t n = page.size();
  // No second holds more than a page, so 620 messages always make a cut: at most a page, ending
  // just before the second of the first message left out.
  ASSERT_LT(n, sent.size());
  EXPECT_LE(n, 500u);
  // n is also the index of the first message left out. If the page holds 500 messages, now is
  // sent[500]'s second, and every message on the page is from an earlier second.
  EXPECT_EQ(now, atOf[sent[n]]);
  EXPECT_LT(atOf[sent[n - 1]], now);
  // Seeded with the first page's ids and its now, the poller carries on from where that page
  // ended.
  Poller p{Api(fx.srv.port()), bob, now, {}, 0};
  for (const Value& m : page) {
    std::string id = strOf(m, "id");
    EXPECT_TRUE(p.ids.empty() || p.ids.back() != id);
    p.ids.push_back(id);
  }
  // After two more polls, comparing with sent checks that every message arrived exactly once and
  // in order.
  p.poll();
  p.poll();
  EXPECT_EQ(p.ids, sent);
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerSince, ChainedPollsStayWithinTheBoundAndGetEveryAcceptedMessageOnce) {
  SKIP_WITHOUT_TEST_HOOKS();
  // The bound shrunk for the test (500 messages and 4 MiB in service), so that a few seconds of
  // sending as fast as possible fill many pages.
  struct Case {
    const char* name;
    const char* setting;
    std::size_t messages, bytes;  // the bound of one answer
    std::string text;
    int senders;
  };
  const std::vector<Case> cases = {
      {"pages of 100 messages", "QUILBO_SERVER_TEST_PAGE_MESSAGES", 100, 4 * 1024 * 1024, "x", 4},
      {"pages of 100000 bytes", "QUILBO_SERVER_TEST_PAGE_BYTES", 500, 100000, std::string(4000, '<'), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting gets the bound it names: 100000 for the bytes case and 100 for the messages
    // case.
    Served fx(
        c.setting,
        std::to_string(c.setting == std::string("QUILBO_SERVER_TEST_PAGE_BYTES") ? c.bytes : c.messages));
    const Friends pair = aliceAndBobby(fx.api);
    const std::string &alice = pair.alice, &bob = pair.bob;
    std::int64_t start = numOf(fx.api.get("/api/bot/threads", bob).json, "now");

    std::mutex mu;
    std::vector<std::int64_t> accepted;
    std::atomic<int> refused{0}, failed{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < c.senders; ++s) {
      senders.emplace_back([&] {
        Api out(fx.srv.port());
        auto end = std::chrono::steady_clock::now() + 2500ms;
        // Each sender stops after 2000 sends or 2.5 s, whichever comes first.
        for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < end; ++i) {
          Answer a = say(out, alice, "bobby", c.text);
          if (a.status == 200) {
            std::lock_guard<std::mutex> lock(mu);
            // Keeps the id's row number after its two-character prefix (m_12 gives 12).
            accepted.push_back(std::stoll(strOf(json::member(a.json, "message"), "id").substr(2)));
          } else if (a.status == 429 && a.error() == "发得太快了，稍后再试") {
            ++refused;
          } else {
            ++failed;
          }
        }
      });
    }
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(failed.load(), 0);
    ASSERT_FALSE(accepted.empty());
    // Senders interleave, so accepted is sorted to match the ascending id order the paged reads
    // are compared in.
    std::sort(accepted.begin(), accepted.end());
    waitPastSecond(static_cast<std::int64_t>(std::time(nullptr)));

    std::vector<std::int64_t> got;
    std::int64_t cursor = start;
    int pages = 0;
    // An empty page ends the walk. The page limit keeps a cursor that never empties from looping
    // forever.
    for (; pages < 1000; ++pages) {
      Answer a = fx.api.get("/api/bot/inbox?since=" + std::to_string(cursor), bob);
      ASSERT_EQ(a.status, 200) << a.body;
      const Value& list = json::member(a.json, "messages");
      EXPECT_LE(list.size(), c.messages);
      // The bound covers the whole answer body, not only its messages.
      EXPECT_LE(a.body.size(), c.bytes);
      for (const Value& m : list) got.push_back(std::stoll(strOf(m, "id").substr(2)));
      if (list.empty()) break;
      std::int64_t now = numOf(a.json, "now");
      // now must grow strictly, or the next read would repeat this page.
      EXPECT_GT(now, cursor);
      cursor = now;
    }
    std::printf("%s: %zu accepted, %d refused with 429, %d pages\n", c.name, accepted.size(), refused.load(),
                pages);
    // The pages together must hold exactly the accepted messages. A refused message must never
    // appear, and no accepted one may be skipped or repeated.
    EXPECT_EQ(got, accepted);
    EXPECT_EQ(fx.srv.stop(), 0);
  }
}

TEST(ServerLoad, EightPollersWhileTwoOthersSend) {
  Served fx;
  // Each reader gets each of the two writers' 10 messages, so each expects 20.
  const int pollers = 8, senders = 2, each = 10;
  std::vector<std::string> names, readers, writers;
  for (int i = 0; i < pollers; ++i) {
    names.push_back(std::string("reader") + std::to_string(i));
    readers.push_back(registerUser(fx.api, names.back()));
  }
  for (int i = 0; i < senders; ++i) {
    writers.push_back(registerUser(fx.api, std::string("writer") + std::to_string(i)));
    // Befriends each writer with every reader before any sending starts.
    for (const std::string& name : names) befriend(fx.api, writers.back(), name);
  }
  // Reader 0's now is taken as the common starting point for all pollers.
  std::int64_t start = numOf(fx.api.get("/api/bot/threads", readers[0]).json, "now");

  std::atomic<int> sendFailures{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      Api out(fx.srv.port());
      for (int k = 0; k < each; ++k) {
        for (int r = 0; r < pollers; ++r) {
          Answer a = say(out, writers[s], names[r], std::to_string(s) + "-" + std::to_string(k));
          if (a.status != 200) ++sendFailures;
        }
        std::this_thread::sleep_for(30ms);
      }
    });
  }
  // Each poller writes only its own slot, and the slots are read after join.
  std::vector<std::vector<std::string>> got(pollers);
  std::vector<int> pollFailures(pollers, 0);
  for (int r = 0; r < pollers; ++r) {
    threads.emplace_back([&, r] {
      Poller p{Api(fx.srv.port()), readers[r], start, {}, 0};
      // A lost message ends the loop at the deadline instead of hanging the test, and the size
      // check below then fails.
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (p.ids.size() < static_cast<std::size_t>(senders * each) &&
             std::chrono::steady_clock::now() < deadline) {
        p.poll();
        std::this_thread::sleep_for(50ms);
      }
      got[r] = p.ids;
      pollFailures[r] = p.failures;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(sendFailures.load(), 0);
  for (int r = 0; r < pollers; ++r) {
    SCOPED_TRACE(names[r]);
    EXPECT_EQ(pollFailures[r], 0);
    EXPECT_EQ(got[r].size(), static_cast<std::size_t>(senders * each));
    // A set as large as the list means no message id was received twice.
    EXPECT_EQ(std::set<std::string>(got[r].begin(), got[r].end()).size(), got[r].size());
  }
  EXPECT_EQ(fx.srv.stop(), 0);
}

}  // namespace
