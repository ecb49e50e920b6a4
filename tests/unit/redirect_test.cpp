// The redirect rule that every back end of the request layer follows, with the URLs read by the
// back end this build connects with (libcurl's URL parser; WinHttpCrackUrl on Windows).
#include "client/redirect.h"

#include <gtest/gtest.h>

#include <string>

#include "client/transport.h"

namespace {

using client::Origin;
using client::RedirectStep;
using Action = client::RedirectStep::Action;

// The step for location answered to url, read as the exchange reads it; *to where it leads.
RedirectStep stepOf(const char* method, bool hasBody, long status, const std::string& url,
                    const std::string& location, Origin* to = nullptr) {
  std::string err;
  EXPECT_TRUE(client::transportReady(&err)) << err;
  Origin from, target;
  EXPECT_TRUE(client::readOrigin(url, &from, &err)) << err;
  std::string next;
  RedirectStep step = client::followStep(method, hasBody, status, url, from, location, &next, &target);
  if (to != nullptr) *to = target;
  return step;
}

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
      {"GET", false, 302, H, "file:///etc/passwd", Action::Refuse,
       "refused a redirect to a URL that does not read (302 to \"file:///etc/passwd\")"},
      {"GET", false, 302, H, "http://h.example:99999/x", Action::Refuse,
       "refused a redirect to a URL that does not read (302 to \"http://h.example:99999/x\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status) + " " + c.url + " -> " + c.location);
    RedirectStep got = stepOf(c.method, c.hasBody, c.status, c.url, c.location);
    EXPECT_EQ(static_cast<int>(got.action), static_cast<int>(c.want));
    EXPECT_EQ(got.reason, c.reason);
  }
}

// Other schemes: libcurl reads them and the rule names the scheme; WinHTTP reads none of them.
TEST(Redirect, OnlyHttpAndHttps) {
  RedirectStep got = stepOf("GET", false, 302, "http://127.0.0.1:8080/api/me", "ftp://127.0.0.1:1/x");
  EXPECT_EQ(static_cast<int>(got.action), static_cast<int>(Action::Refuse));
#ifdef _WIN32
  EXPECT_EQ(got.reason, "refused a redirect to a URL that does not read (302 to \"ftp://127.0.0.1:1/x\")");
#else
  EXPECT_EQ(got.reason,
            "refused a redirect to the unsupported protocol scheme \"ftp\" (302 to \"ftp://127.0.0.1:1/x\")");
#endif
}

// Each form of Location is read twice, by the plain reading (resolveReference, originOf) and by the
// back end that connects: either both name the same origin, or the step refuses it.
TEST(Redirect, TheDecisionAndTheConnectionReadOneOrigin) {
  struct Case {
    std::string location;
    // "=ORIGIN": followed to that origin; "!TEXT": refused with a reason holding TEXT; "?": either
    // refused or followed, as the back end reads it.
    std::string want;
  };
  const std::string url = "http://127.0.0.1:8080/api/me";
  const std::string home = "=http://127.0.0.1:8080";
  const std::string userInfo = "!whose authority holds user info";
  const std::string backslash = "!whose authority holds a backslash";
  const std::string encoded = "!whose authority holds a percent-encoded delimiter";
  const std::string control = "!whose authority holds a control byte";
  const std::string space = "!whose authority holds a space";
#ifdef _WIN32
  const std::string Ipv6 = "?";
#else
  const std::string Ipv6 = "=";
#endif
  const Case cases[] = {
      // User info, whatever the host after it.
      {"http://u@127.0.0.1:8080/x", userInfo},
      {"http://u:p@other.example/x", userInfo},
      {"//127.0.0.1:8080@localhost:9/x", userInfo},
      {"http://@127.0.0.1:8080/x", userInfo},
      // Backslashes: in the authority refused; in the path only a path.
      {"http://127.0.0.1:8080\\@localhost:9/x", backslash},
      {"http://127.0.0.1:8080\\/x", backslash},
      {"http://a\\b.example/x", backslash},
      {"//127.0.0.1:8080\\@localhost:9/x", backslash},
      {"/\\localhost:9/x", home},
      {"\\\\localhost:9\\x", home},
      {"http:\\\\localhost:9\\x", "!"},
      // Percent-encoded delimiters.
      {"http://127.0.0.1:8080%5C@localhost:9/x", encoded},
      {"http://127.0.0.1:8080%5c@localhost:9/x", encoded},
      {"http://localhost%40127.0.0.1:8080/x", encoded},
      {"http://localhost%2F@127.0.0.1:8080/x", encoded},
      {"http://localhost%3A9@127.0.0.1:8080/x", encoded},
      {"http://127.0.0.1:8080/%5C@localhost:9/x", home},
      // Tabs, other control bytes and spaces.
      {"http://127.0.0.1:8080\t@localhost:9/x", control},
      {"http://local\thost:9/x", control},
      {"http://local\x7fhost:9/x", control},
      {"//127.0.0.1:8080\x01/x", control},
      {"http://local host:9/x", space},
      {"http://127.0.0.1:8080 /x", space},
      {"/a\tb", "?"},
      {"/a b", home},
      // IPv6, with and without a zone. Wine's WinHttpCrackUrl reads no IPv6 literal (its host ends
      // at the first colon), so there they are refused as read two ways.
      {"http://[::1]:8080/x", Ipv6 + "http://[::1]:8080"},
      {"http://[::1]/x", Ipv6 + "http://[::1]:80"},
      {"http://[fe80::1%25eth0]:8080/x", Ipv6 + "http://[fe80::1%25eth0]:8080"},
      {"http://[FE80::1%25Eth0]/x", Ipv6 + "http://[fe80::1%25eth0]:80"},
      {"http://[::1]x/x", "!"},
      // A trailing dot names another host than the one without it.
      {"http://localhost.:8080/x", "=http://localhost.:8080"},
      {"http://127.0.0.1.:8080/x", "?"},
      // Default ports, written or not, and letter case.
      {"http://127.0.0.1/x", "=http://127.0.0.1:80"},
      {"http://127.0.0.1:80/x", "=http://127.0.0.1:80"},
      {"http://127.0.0.1:0080/x", "=http://127.0.0.1:80"},
      {"https://127.0.0.1/x", "=https://127.0.0.1:443"},
      {"https://127.0.0.1:443/x", "=https://127.0.0.1:443"},
      {"HTTP://LocalHost:8080/x", "=http://localhost:8080"},
      {"http://127.0.0.1:/x", "?"},
      {"http://127.0.0.1:99999/x", "!"},
      {"http://127.0.0.1:-1/x", "!"},
      // Relative forms keep the origin.
      {"/api/next", home},
      {"next?x=1", home},
      {"?x=1", home},
      {"//localhost:9/x", "=http://localhost:9"},
      // Forms that readers disagree on without any of the faults above.
      {"http://127.1:8080/x", "?"},
      {"http://ex%61mple.com/x", "?"},
      {"http:localhost:9/x", "!"},
      {"http:/localhost:9/x", "!"},
      {"http:///localhost:9/x", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    Origin connected;
    RedirectStep got = stepOf("GET", false, 302, url, c.location, &connected);
    bool refused = got.action == Action::Refuse;
    Origin plain;
    bool plainRead = client::originOf(client::resolveReference(url, c.location), &plain);
    if (!refused) {
      EXPECT_TRUE(plainRead);
      EXPECT_EQ(client::originText(plain), client::originText(connected));
    }
    if (c.want.size() > 1 && c.want[0] == '=') {
      EXPECT_FALSE(refused) << got.reason;
      EXPECT_EQ(client::originText(connected), c.want.substr(1));
    } else if (c.want[0] == '!') {
      EXPECT_TRUE(refused);
      EXPECT_NE(got.reason.find(c.want.substr(1)), std::string::npos) << got.reason;
    }
  }
}

// The same reading decides the body rule and https to http: a Location that names the origin only
// to our own reading is refused before either could be misjudged.
TEST(Redirect, BodyAndSchemeRulesUseTheConnectingReading) {
  struct Case {
    const char* method;
    bool hasBody;
    long status;
    const char* url;
    std::string location;
    std::string reason;  // a part of it
  };
  const Case cases[] = {
      {"POST", true, 307, "http://127.0.0.1:8080/api/login", "http://127.0.0.1:8080\\@localhost:9/api/login",
       "holds a backslash"},
      {"POST", true, 308, "http://127.0.0.1:8080/api/login", "http://127.0.0.1:8080%5C@localhost:9/api/login",
       "holds a percent-encoded delimiter"},
      {"POST", true, 307, "http://127.0.0.1:8080/api/login", "http://localhost.:8080/api/login",
       "refused to send the request body to another origin"},
      {"GET", false, 302, "https://127.0.0.1:8443/api/me", "http://127.0.0.1:8443\\@localhost:9/x",
       "holds a backslash"},
      {"GET", false, 302, "https://127.0.0.1:8443/api/me", "HTTP://127.0.0.1:8443/x", "from https to http"},
      {"GET", false, 302, "https://127.0.0.1:8443/api/me", "//127.0.0.1:8443@localhost:9/x",
       "holds user info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    RedirectStep got = stepOf(c.method, c.hasBody, c.status, c.url, c.location);
    EXPECT_EQ(static_cast<int>(got.action), static_cast<int>(Action::Refuse));
    EXPECT_NE(got.reason.find(c.reason), std::string::npos) << got.reason;
  }
}

TEST(Redirect, StatusesThatAreRedirects) {
  for (long s : {301L, 302L, 303L, 307L, 308L}) EXPECT_TRUE(client::isRedirect(s)) << s;
  for (long s : {200L, 300L, 304L, 305L, 306L, 309L, 400L}) EXPECT_FALSE(client::isRedirect(s)) << s;
}

// The plain reading of an origin.
TEST(Redirect, PlainOrigin) {
  struct Case {
    const char* url;
    const char* origin;  // "" when it does not read
  };
  const Case cases[] = {
      {"http://h.example/a", "http://h.example:80"},
      {"http://H.example:80/b", "http://h.example:80"},
      {"https://h.example:443", "https://h.example:443"},
      {"http://h.example:8080/a", "http://h.example:8080"},
      {"http://u:p@h.example/a", "http://h.example:80"},
      {"http://[::1]:1/a", "http://[::1]:1"},
      {"http://[fe80::1%25eth0]/a", "http://[fe80::1%25eth0]:80"},
      {"http://h.example\\@g.example/a", "http://g.example:80"},
      {"/relative", ""},
      {"http:relative", ""},
      {"http://:80/a", ""},
      {"http://h.example:+80/a", ""},
      {"http://h.example:65536/a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Origin o;
    bool read = client::originOf(c.url, &o);
    EXPECT_EQ(read ? client::originText(o) : "", c.origin);
  }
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
      {"http://a.example/b/c/d", "http:h.example/x", "http:h.example/x"},
      {"http://a.example/b/c/d", "\\\\h.example:9\\x", "http://a.example/b/c/\\\\h.example:9\\x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    EXPECT_EQ(client::resolveReference(c.base, c.ref), c.want);
  }
}

}  // namespace
