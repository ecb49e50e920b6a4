/*
 * Checks the client's request building against fixed expected strings: query escaping, the fixed
 * and built request paths, and the JSON bodies in compact form. Each table loop traces its case,
 * so a failure names the input. Bodies are compared as whole strings, so each expected text pins
 * the member set, the key order the compact writer emits, and the escaping of quotes.
 */
#include "client/service.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "client/request.h"
#include "json/json.h"

namespace {

namespace svc = client::service;

// The table shows which bytes pass through unchanged: ASCII letters, digits and "-_.~". A space
// becomes '+', so a literal '+' has to be escaped as %2B. The other bytes shown become %XX in
// upper-case hex, one escape per byte, so "你" (three UTF-8 bytes) gives three escapes.
TEST(QueryEscape, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"abcXYZ019", "abcXYZ019"},
      {"-_.~", "-_.~"},
      {"a b", "a+b"},
      {"  ", "++"},
      {"+", "%2B"},
      {"&=?#/%", "%26%3D%3F%23%2F%25"},
      {"!*'()", "%21%2A%27%28%29"},
      {"你", "%E4%BD%A0"},
      {"\xff\x01", "%FF%01"},
      {std::string("a\0b", 3), "a%00b"},
      {"\t\n\r", "%09%0A%0D"},
      {"@bob", "%40bob"},
  };
  // The NUL case is built with an explicit length of 3 because a plain literal would stop at the
  // NUL.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(client::queryEscape(c.in), c.want);
  }
}

// The search query and the inbox "to" name use the escaping tested above. since is printed as
// signed decimal, INT64_MAX in full. "&to=" is added whenever onlyFrom is set, even with an empty
// name.
TEST(Service, Paths) {
  EXPECT_STREQ(svc::RegisterPath, "/api/register");
  EXPECT_STREQ(svc::MePath, "/api/me");
  EXPECT_EQ(svc::searchPath("a b&c"), "/api/users/search?q=a+b%26c");
  EXPECT_EQ(svc::searchPath(""), "/api/users/search?q=");
  struct Case {
    std::int64_t since;
    bool onlyFrom;
    std::string to, want;
  };
  const Case cases[] = {
      {0, false, "", "/api/bot/inbox?since=0"},
      {1700000000, false, "", "/api/bot/inbox?since=1700000000"},
      {-5, false, "", "/api/bot/inbox?since=-5"},
      {12, true, "bob", "/api/bot/inbox?since=12&to=bob"},
      {12, true, "", "/api/bot/inbox?since=12&to="},
      {12, true, "名 字&x", "/api/bot/inbox?since=12&to=%E5%90%8D+%E5%AD%97%26x"},
      {INT64_MAX, false, "", "/api/bot/inbox?since=9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(svc::inboxPath(c.since, c.onlyFrom, c.to), c.want);
  }
}

// registerBody adds "agree": true and "kind": "bot" to the nine Registration fields. The expected
// text lists the members in key order with no whitespace.
TEST(Service, BodiesInCompactForm) {
  svc::Registration r{"u", "p", "Nick", "about me", "own", "f", "Paris", "FR", "fr"};
  struct Case {
    std::string name;
    json::Value body;
    std::string want;
  };
  const Case cases[] = {
      {"register", svc::registerBody(r),
       "{\"about\":\"about me\",\"agree\":true,\"city\":\"Paris\",\"country\":\"FR\",\"gender\":\"f\","
       "\"kind\":\"bot\",\"lang\":\"fr\",\"nickname\":\"Nick\",\"owner\":\"own\",\"password\":\"p\","
       "\"username\":\"u\"}"},
      {"register empty", svc::registerBody(svc::Registration{}),
       "{\"about\":\"\",\"agree\":true,\"city\":\"\",\"country\":\"\",\"gender\":\"\",\"kind\":\"bot\","
       "\"lang\":\"\",\"nickname\":\"\",\"owner\":\"\",\"password\":\"\",\"username\":\"\"}"},
      {"login", svc::loginBody("bob", "s3 cr\"t"), "{\"password\":\"s3 cr\\\"t\",\"username\":\"bob\"}"},
      {"add friend", svc::addFriendBody("42", "friend"), "{\"rel\":\"friend\",\"userId\":\"42\"}"},
      {"say", svc::sayBody("bob", "你好", ""), "{\"task\":\"\",\"text\":\"你好\",\"to\":\"bob\"}"},
      {"report", svc::reportBody("bob", "t1", "done", "ok"),
       "{\"status\":\"done\",\"task\":\"t1\",\"text\":\"ok\",\"to\":\"bob\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked next to the text, so a failure shows whether the shape or the content went wrong.
    EXPECT_TRUE(c.body.is_object());
    EXPECT_EQ(json::writeCompact(c.body), c.want);
  }
}

// Every member except agree must be a JSON string, even where the input looks numeric, such as the
// userId "7" or the digits in the registration. agree must be true.
TEST(Service, EveryBodyMemberIsAString) {
  json::Value bodies[] = {svc::registerBody(svc::Registration{"1", "2", "3", "4", "5", "6", "7", "8", "9"}),
                          svc::loginBody("1", "2"), svc::addFriendBody("7", ""), svc::sayBody("a", "b", "c"),
                          svc::reportBody("a", "b", "c", "d")};
  for (const json::Value& b : bodies) {
    // items() yields every key with its value, so the check also covers members the builders add
    // on their own, such as kind.
    for (const auto& [key, value] : b.items()) {
      SCOPED_TRACE(key);
      EXPECT_TRUE(key == "agree" ? json::isTrue(value) : value.is_string());
    }
  }
}

}  // namespace
