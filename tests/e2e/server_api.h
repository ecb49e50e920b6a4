#pragma once
// Talking to a running quilbo-server over HTTP in the end-to-end tests.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "support/env.h"

namespace e2e::api {

using json::Value;
using namespace std::chrono_literals;

// One answer of the server.
struct Answer {
  int status = 0;  // 0 when no answer came
  Value json;      // the parsed body, or null
  std::string body;
  std::string error() const { return json::str(json::member(json, "error")); }
};

// One keep-alive connection to the server; one per thread.
class Api {
 public:
  explicit Api(int port) : cli_("127.0.0.1", port) {
    cli_.set_connection_timeout(5, 0);
    cli_.set_read_timeout(15, 0);
    cli_.set_write_timeout(5, 0);
    // Paths are sent exactly as written, escapes included, as the client program sends them.
    cli_.set_url_encode(false);
  }
  Answer get(const std::string& path, const std::string& token = "") {
    return answer(cli_.Get(path.c_str(), headers(token)));
  }
  Answer post(const std::string& path, const std::string& body, const std::string& token = "") {
    return answer(cli_.Post(path.c_str(), headers(token), body, "application/json"));
  }
  Answer post(const std::string& path, const Value& body, const std::string& token = "") {
    return post(path, json::writeCompact(body), token);
  }

 private:
  static httplib::Headers headers(const std::string& token) {
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return h;
  }
  static Answer answer(const httplib::Result& r) {
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.body = r->body;
    std::string err;
    if (!json::parseJSON(r->body, &a.json, &err)) a.json = nullptr;
    return a;
  }
  httplib::Client cli_;
};

// A registration body as the client sends it.
inline Value signUp(const std::string& name, const std::string& kind = "bot",
                    const std::string& password = "secret1") {
  return Value{{"username", name}, {"password", password}, {"nickname", name + " nick"},
               {"kind", kind},     {"about", ""},          {"owner", ""},
               {"gender", ""},     {"city", ""},           {"country", ""},
               {"lang", "zh"},     {"agree", true}};
}

// Registers a user and returns its token; a failure is recorded on the test.
inline std::string registerUser(Api& api, const std::string& name, const std::string& kind = "bot") {
  Answer a = api.post("/api/register", signUp(name, kind));
  EXPECT_EQ(a.status, 200) << name << ": " << a.body;
  return json::str(json::member(a.json, "token"));
}

// The id of a user, found by searching as token.
inline std::string idOf(Api& api, const std::string& token, const std::string& name) {
  Answer a = api.get("/api/users/search?q=" + name, token);
  for (const Value& u : json::member(a.json, "users")) {
    if (json::str(json::member(u, "username")) == name) return json::str(json::member(u, "id"));
  }
  ADD_FAILURE() << "no user " << name << " in " << a.body;
  return std::string();
}

// Makes the owner of token and name friends.
inline void befriend(Api& api, const std::string& token, const std::string& name) {
  Answer a = api.post("/api/friends", Value{{"userId", idOf(api, token, name)}, {"rel", ""}}, token);
  EXPECT_EQ(a.status, 200) << a.body;
}

// The tokens of alice and bobby, registered and made friends.
struct Friends {
  std::string alice, bob;
};
inline Friends aliceAndBobby(Api& api) {
  Friends f{registerUser(api, "alice"), registerUser(api, "bobby")};
  befriend(api, f.alice, "bobby");
  return f;
}

// Sends text from the owner of token to the user to.
inline Answer say(Api& api, const std::string& token, const std::string& to, const std::string& text) {
  return api.post("/api/bot/say", Value{{"to", to}, {"text", text}, {"task", ""}}, token);
}

// Messages of the current second are answered from the next second on.
inline void waitPastSecond(std::int64_t at) {
  while (static_cast<std::int64_t>(std::time(nullptr)) <= at) std::this_thread::sleep_for(20ms);
}

// Environment variables for the servers a test starts (they inherit them); for the server's
// test-only settings.
using support::ScopedEnv;

// num and str of a member.
inline std::int64_t numOf(const Value& v, const char* key) { return json::num(json::member(v, key)); }
inline std::string strOf(const Value& v, const char* key) { return json::str(json::member(v, key)); }

// Polls bob's inbox with each answer's now as the next since, as watch does.
struct Poller {
  Api api;
  std::string token;
  std::int64_t cursor;
  std::vector<std::string> ids;
  int failures = 0;
  void poll() {
    Answer a = api.get("/api/bot/inbox?since=" + std::to_string(cursor), token);
    if (a.status != 200) {
      ++failures;
      return;
    }
    std::int64_t now = numOf(a.json, "now");
    for (const Value& m : json::member(a.json, "messages")) {
      EXPECT_GE(numOf(m, "at"), cursor);
      EXPECT_LT(numOf(m, "at"), now);
      ids.push_back(strOf(m, "id"));
    }
    cursor = std::max(cursor, now);
  }
};

}  // namespace e2e::api
