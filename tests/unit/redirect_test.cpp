// The redirect rule that every back end of the request layer follows.
#include "client/redirect.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using client::RedirectStep;
using Action = client::RedirectStep::Action;

TEST(Redirect, OneRuleForEveryStatusMethodAndTarget) {
  struct Case {
    const char* method;
    bool hasBody;
    long status;
    const char* url;
    const char* location;
    Action want;
    const char* reason;  // for Refuse: the reason, exactly
  };
  const char* const H = "http://127.0.0.1:8080/api/login";
  const char* const S = "https://chat.example/api/login";
  const Case cases[] = {
      // The usual rules on one origin: 301 and 302 turn a POST into a GET, 303 always does.
      {"POST", true, 301, H, "/api/next", Action::FollowAsGet, ""},
      {"POST", true, 302, H, "/api/next", Action::FollowAsGet, ""},
      {"POST", true, 303, H, "/api/next", Action::FollowAsGet, ""},
      {"POST", true, 307, H, "/api/next", Action::Follow, ""},
      {"POST", true, 308, H, "http://127.0.0.1:8080/api/next", Action::Follow, ""},
      {"GET", false, 301, H, "/api/next", Action::Follow, ""},
      {"GET", false, 302, H, "next", Action::Follow, ""},
      {"GET", false, 303, H, "/api/next", Action::FollowAsGet, ""},
      {"GET", false, 307, H, "?x=1", Action::Follow, ""},
      {"POST", false, 307, H, "/api/next", Action::Follow, ""},
      // The same origin however it is written.
      {"POST", true, 307, "http://Host.Example/api", "http://host.example:80/x", Action::Follow, ""},
      {"POST", true, 308, "https://h.example:443/api", "//H.EXAMPLE/x", Action::Follow, ""},
      {"POST", true, 307, "http://[::1]:8080/api", "http://[::1]:8080/x", Action::Follow, ""},
      {"POST", true, 307, "http://u:p@h.example/api", "http://h.example/x", Action::Follow, ""},
      // Another origin: a body never goes along; without one, or turned into a GET, it is followed.
      {"POST", true, 307, H, "http://127.0.0.1:9090/api/login", Action::Refuse,
       "refused to send the request body to another origin (307 to \"http://127.0.0.1:9090/api/login\")"},
      {"POST", true, 308, H, "http://localhost:8080/api/login", Action::Refuse,
       "refused to send the request body to another origin (308 to \"http://localhost:8080/api/login\")"},
      {"POST", true, 307, H, "https://127.0.0.1:8080/api/login", Action::Refuse,
       "refused to send the request body to another origin (307 to \"https://127.0.0.1:8080/api/login\")"},
      {"POST", true, 307, H, "//other.example/api/login", Action::Refuse,
       "refused to send the request body to another origin (307 to \"//other.example/api/login\")"},
      {"POST", true, 303, H, "http://other.example/x", Action::FollowAsGet, ""},
      {"POST", true, 301, H, "http://other.example/x", Action::FollowAsGet, ""},
      {"GET", false, 307, H, "http://other.example/x", Action::Follow, ""},
      {"POST", false, 308, H, "http://other.example/x", Action::Follow, ""},
      {"GET", false, 302, H, "https://other.example/x", Action::Follow, ""},
      // https never becomes http, whatever the status and method.
      {"GET", false, 302, S, "http://chat.example/api/me", Action::Refuse,
       "refused a redirect from https to http (302 to \"http://chat.example/api/me\")"},
      {"POST", true, 303, S, "http://chat.example/x", Action::Refuse,
       "refused a redirect from https to http (303 to \"http://chat.example/x\")"},
      {"GET", false, 301, S, "HTTP://chat.example/x", Action::Refuse,
       "refused a redirect from https to http (301 to \"HTTP://chat.example/x\")"},
      {"GET", false, 308, S, "/api/other", Action::Follow, ""},
      // Only http and https.
      {"GET", false, 302, H, "ftp://127.0.0.1:1/x", Action::Refuse,
       "refused a redirect to the unsupported protocol scheme \"ftp\" (302 to \"ftp://127.0.0.1:1/x\")"},
      {"GET", false, 302, H, "file:///etc/passwd", Action::Refuse,
       "refused a redirect to a URL that does not read (302 to \"file:///etc/passwd\")"},
      {"GET", false, 302, H, "http://h.example:99999/x", Action::Refuse,
       "refused a redirect to a URL that does not read (302 to \"http://h.example:99999/x\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status) + " " + c.url + " -> " + c.location);
    RedirectStep got = client::redirectStep(c.method, c.hasBody, c.status, c.url, c.location);
    EXPECT_EQ(static_cast<int>(got.action), static_cast<int>(c.want));
    EXPECT_EQ(got.reason, c.reason);
  }
}

TEST(Redirect, StatusesThatAreRedirects) {
  for (long s : {301L, 302L, 303L, 307L, 308L}) EXPECT_TRUE(client::isRedirect(s)) << s;
  for (long s : {200L, 300L, 304L, 305L, 306L, 309L, 400L}) EXPECT_FALSE(client::isRedirect(s)) << s;
}

TEST(Redirect, SameOrigin) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  const Case cases[] = {
      {"http://h.example/a", "http://H.example:80/b", true},
      {"https://h.example/a", "https://h.example:443", true},
      {"http://h.example/a", "https://h.example/a", false},
      {"http://h.example:8080/a", "http://h.example:8081/a", false},
      {"http://h.example/a", "http://g.example/a", false},
      {"http://h.example/a", "/relative", false},
      {"http://[::1]:1/a", "http://[::1]:1/b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(client::sameOrigin(c.a, c.b), c.same) << c.a << " " << c.b;
}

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

}  // namespace
