// quilbo-server end to end: the since boundary and many clients at once.
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/json.h"
#include "e2e/harness.h"
#include "e2e/server_api.h"

namespace {

using namespace e2e::api;

TEST(ServerSince, MessagesAroundSecondBoundariesArriveExactlyOnce) {
  e2e::Sandbox sb;
  e2e::QuilboServer srv(sb.dir());
  Api api(srv.port());
  std::string alice = registerUser(api, "alice");
  std::string bob = registerUser(api, "bobby");
  befriend(api, alice, "bobby");
  Poller p{Api(srv.port()), bob, numOf(api.get("/api/bot/threads", bob).json, "now"), {}, 0};

  std::vector<std::string> sent;
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    Api out(srv.port());
    auto end = std::chrono::steady_clock::now() + 2500ms;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      Answer a = say(out, alice, "bobby", std::to_string(i) + "n");
      if (a.status == 200) sent.push_back(strOf(client::member(a.json, "message"), "id"));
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
  waitPastSecond(static_cast<std::int64_t>(std::time(nullptr)));
  p.poll();
  EXPECT_EQ(p.failures, 0);
  EXPECT_EQ(p.ids, sent);
  EXPECT_EQ(srv.stop(), 0);
}

TEST(ServerSince, AFullPageEndsAtAWholeSecond) {
  e2e::Sandbox sb;
  e2e::QuilboServer srv(sb.dir());
  Api api(srv.port());
  std::string alice = registerUser(api, "alice");
  std::string bob = registerUser(api, "bobby");
  befriend(api, alice, "bobby");
  std::vector<std::string> sent;
  std::map<std::string, std::int64_t> atOf;
  for (int i = 0; i < 620; ++i) {
    Answer a = say(api, alice, "bobby", std::to_string(i));
    ASSERT_EQ(a.status, 200) << a.body;
    const Value& m = client::member(a.json, "message");
    sent.push_back(strOf(m, "id"));
    atOf[sent.back()] = numOf(m, "at");
  }
  waitPastSecond(atOf[sent.back()]);
  Answer first = api.get("/api/bot/inbox?since=0", bob);
  const Value& page = client::member(first.json, "messages");
  std::int64_t now = numOf(first.json, "now");
  ASSERT_FALSE(page.empty());
  std::size_t n = page.size();
  if (n < sent.size()) {
    // Cut: at most a page, ending just before the second of the first message left out.
    EXPECT_LE(n, 500u);
    EXPECT_EQ(now, atOf[sent[n]]);
    EXPECT_LT(atOf[sent[n - 1]], now);
  } else {
    // More than a page in one second goes out whole, so that polling can move past it.
    EXPECT_EQ(atOf[sent.front()], atOf[sent.back()]);
  }
  Poller p{Api(srv.port()), bob, now, {}, 0};
  for (const Value& m : page) {
    std::string id = strOf(m, "id");
    EXPECT_TRUE(p.ids.empty() || p.ids.back() != id);
    p.ids.push_back(id);
  }
  p.poll();
  p.poll();
  EXPECT_EQ(p.ids, sent);
  EXPECT_EQ(srv.stop(), 0);
}

TEST(ServerLoad, EightPollersWhileTwoOthersSend) {
  e2e::Sandbox sb;
  e2e::QuilboServer srv(sb.dir());
  Api api(srv.port());
  const int pollers = 8, senders = 2, each = 10;
  std::vector<std::string> names, readers, writers;
  for (int i = 0; i < pollers; ++i) {
    names.push_back(std::string("reader") + std::to_string(i));
    readers.push_back(registerUser(api, names.back()));
  }
  for (int i = 0; i < senders; ++i) {
    writers.push_back(registerUser(api, std::string("writer") + std::to_string(i)));
    for (const std::string& name : names) befriend(api, writers.back(), name);
  }
  std::int64_t start = numOf(api.get("/api/bot/threads", readers[0]).json, "now");

  std::atomic<int> sendFailures{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      Api out(srv.port());
      for (int k = 0; k < each; ++k) {
        for (int r = 0; r < pollers; ++r) {
          Answer a = say(out, writers[s], names[r], std::to_string(s) + "-" + std::to_string(k));
          if (a.status != 200) ++sendFailures;
        }
        std::this_thread::sleep_for(30ms);
      }
    });
  }
  std::vector<std::vector<std::string>> got(pollers);
  std::vector<int> pollFailures(pollers, 0);
  for (int r = 0; r < pollers; ++r) {
    threads.emplace_back([&, r] {
      Poller p{Api(srv.port()), readers[r], start, {}, 0};
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (p.ids.size() < static_cast<std::size_t>(senders * each) && std::chrono::steady_clock::now() < deadline) {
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
    EXPECT_EQ(std::set<std::string>(got[r].begin(), got[r].end()).size(), got[r].size());
  }
  EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
