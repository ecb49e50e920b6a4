#pragma once
// The inbox's id cursor and its waits in the server's end-to-end tests: reading pages after a
// cursor, and holding waits on a token.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "e2e/server_api.h"
#include "json/json.h"

namespace e2e::api {

using Clock = std::chrono::steady_clock;

// The row id of a message id (m_12 gives 12).
inline std::int64_t idNumber(const std::string& id) { return id.size() > 2 ? std::stoll(id.substr(2)) : -1; }

// The ids of an answer's messages, in order.
inline std::vector<std::string> idsOf(const Answer& a) {
  std::vector<std::string> ids;
  for (const Value& m : json::member(a.json, "messages")) ids.push_back(strOf(m, "id"));
  return ids;
}

// Whether the answer says its request was held.
inline bool waited(const Answer& a) { return json::isTrue(json::member(a.json, "waited")); }

// GET the inbox after next, with more of the query.
inline Answer after(Api& api, const std::string& token, const std::string& next,
                    const std::string& more = "") {
  return api.get("/api/bot/inbox?after=" + next + more, token);
}

// The id of a message that was said, or "" (and a failure) when it was refused.
inline std::string said(Api& api, const std::string& token, const std::string& to, const std::string& text) {
  Answer a = say(api, token, to, text);
  EXPECT_EQ(a.status, 200) << a.body;
  return strOf(json::member(a.json, "message"), "id");
}

// Another login of a user: a token of its own.
inline std::string logIn(Api& api, const std::string& name) {
  Answer a = api.post("/api/login", Value{{"username", name}, {"password", "secret1"}});
  EXPECT_EQ(a.status, 200) << a.body;
  return strOf(a.json, "token");
}

// Returns once the token holds as many waits as it may: a further wait is then answered at once
// rather than held (each probe that is held ends after its one second).
inline bool untilTokenIsFull(int port, const std::string& token, const std::string& next) {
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

}  // namespace e2e::api
