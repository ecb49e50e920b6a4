#include "client/redirect.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Redirect, ReferencesResolveAgainstTheAnswersUrl) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"http://a.example/b/c/d?q", "g", "http://a.example/b/c/g"},
      {"http://a.example/b/c/d?q", "/g", "http://a.example/g"},
      {"http://a.example/b/c/d?q", "//other.example/x", "http://other.example/x"},
      {"http://a.example/b/c/d?q", "https://s.example/p?x=1", "https://s.example/p?x=1"},
      {"http://a.example/b/c/d?q", "../g", "http://a.example/b/g"},
      {"http://a.example/b/c/d?q", "./g/./h/../i", "http://a.example/b/c/g/i"},
      {"http://a.example/b/c/d?q", "?y", "http://a.example/b/c/d?y"},
      {"http://a.example/b/c/d?q", "", "http://a.example/b/c/d?q"},
      {"http://a.example", "api/me", "http://a.example/api/me"},
      {"http://a.example/b/c/d", "g#frag", "http://a.example/b/c/g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    EXPECT_EQ(client::resolveReference(c.base, c.ref), c.want);
  }
}

TEST(Redirect, MethodBodyAndAuthorizationFollowTheStatus) {
  struct Case {
    long status;
    const char* method;
    const char* location;
    bool follow;
    const char* wantMethod;
    bool keepBody, keepAuth;
  };
  const Case cases[] = {
      {301, "POST", "/x", true, "GET", false, true},
      {302, "POST", "/x", true, "GET", false, true},
      {303, "POST", "/x", true, "GET", false, true},
      {303, "GET", "/x", true, "GET", false, true},
      {307, "POST", "/x", true, "POST", true, true},
      {308, "POST", "/x", true, "POST", true, true},
      {301, "GET", "/x", true, "GET", true, true},
      {302, "GET", "http://other.example/x", true, "GET", true, false},
      {307, "POST", "https://a.example/x", true, "POST", true, false},  // another scheme is another origin
      {308, "POST", "http://A.EXAMPLE:80/x", true, "POST", true, true},
      {304, "GET", "/x", false, "", false, false},
      {302, "GET", "", false, "", false, false},
      {200, "GET", "/x", false, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method + " " + c.location);
    client::Hop hop;
    bool follow = client::followRedirect(c.status, c.location, "http://a.example/api/me", c.method,
                                         "http://a.example/api/me", &hop);
    ASSERT_EQ(follow, c.follow);
    if (!follow) continue;
    EXPECT_EQ(hop.method, c.wantMethod);
    EXPECT_EQ(hop.keepBody, c.keepBody);
    EXPECT_EQ(hop.keepAuthorization, c.keepAuth);
  }
}

TEST(Redirect, AuthorizationComesBackOnlyOnTheFirstOrigin) {
  client::Hop hop;
  ASSERT_TRUE(client::followRedirect(302, "http://a.example/back", "http://other.example/x", "GET",
                                     "http://a.example/api/me", &hop));
  EXPECT_TRUE(hop.keepAuthorization);
  EXPECT_EQ(hop.url, "http://a.example/back");
}

}  // namespace
