// Text from the service on the terminal: direction controls in names and messages, failure texts
// after "✗ ", watch's error lines and the names config shows from the file. The human-readable
// lines get U+FFFD in their place; --json, watch's message lines and the stored file keep the text
// exactly as it came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/command_case.h"
#include "e2e/fixture.h"
#include "e2e/harness.h"
#include "text/utf8.h"

namespace {

using e2e::CommandCase;
using e2e::ok;
using e2e::Result;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD
// A right-to-left override and a right-to-left isolate: "exe.gnp" would read as a picture's name.
const std::string Turned =
    "\u202E"
    "gnp.exe"
    "\u2067"
    "x";
const std::string TurnedShown = R + "gnp.exe" + R + "x";

TEST(ServiceText, DirectionControlsAreReplacedInTextOnly) {
  const std::string user =
      R"({"username":"bob)" + Turned + R"(","nickname":"N)" + Turned + R"(","isBot":false})";
  const std::string bob = "bob" + TurnedShown;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string path, answer, out;
  };
  const Case cases[] = {
      {"whoami",
       {"whoami"},
       "/api/me",
       user,
       "@" + bob + "（N" + TurnedShown + "）\n  好友 0 个 · 服务器 SERVER\n"},
      {"friends",
       {"friends"},
       "/api/friends",
       R"({"friends":[)" + user + "]}",
       std::string("@") + text::padRight(bob, 18) + " N" + TurnedShown + "\n"},
      {"threads",
       {"threads"},
       "/api/bot/threads",
       R"({"threads":[{"peer":"bob)" + Turned + R"(","last":"L)" + Turned + R"(","unread":1}]})",
       std::string(" 1 @") + text::padRight(bob, 16) + " L" + TurnedShown + "\n"},
      {"inbox",
       {"inbox", "--since", "0"},
       "/api/bot/inbox",
       R"({"messages":[{"at":0,"from":"bob)" + Turned + R"(","content":"C)" + Turned + R"("}],"now":1})",
       "[01-01 00:00] @" + bob + ": C" + TurnedShown + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    srv.on("GET", c.path, ok(c.answer));
    e2e::logIn(sb, srv.url());
    std::string want = c.out;
    std::string::size_type at = want.find("SERVER");
    if (at != std::string::npos) want.replace(at, 6, srv.url());
    Result r = sb.bot(c.args);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 0) << r.err;

    std::vector<std::string> json = c.args;
    json.push_back("--json");
    Result j = sb.bot(json);
    EXPECT_EQ(j.status, 0) << j.err;
    EXPECT_NE(j.out.find("bob" + Turned), std::string::npos) << j.out;
    EXPECT_EQ(j.out.find(R), std::string::npos) << j.out;
  }
}

// A failure text with an OSC title change ended by BEL and a clear-screen CSI.
const std::string HostileError = R"({"error":"\u001b]0;pwned\u0007\u001b[2J登录过期了"})";
const std::string HostileShown = R + "]0;pwned" + R + R + "[2J登录过期了";

TEST(ServiceText, FailureTextsAreShownSafely) {
  const std::vector<CommandCase> cases = {
      {.name = "failf after a refused request",
       .args = {"whoami"},
       .routes = {{"GET", "/api/me", e2e::failing(401, HostileError)}},
       .sent = {"GET /api/me"},
       .err = "✗ " + HostileShown + "\n",
       .status = 1},
      {.name = "watch's error line",
       .args = {"watch", "--once", "--quiet", "--since", "0"},
       .routes = {{"GET", "/api/bot/inbox", e2e::failing(401, HostileError)}},
       .sent = {"GET /api/bot/inbox?since=0"},
       .err = "× " + HostileShown + "（5s 后重试）\n",
       .status = 1},
  };
  for (const CommandCase& c : cases) e2e::runCase(c);
}

// whoami stores the names exactly as they came; config and watch's start line show them safely.
TEST(ServiceText, StoredNamesAreShownSafely) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  srv.on("GET", "/api/me", ok(R"({"username":"bob\u001b[2J","nickname":"N\u0007)" + Turned + R"("})"));
  srv.on("GET", "/api/bot/inbox", ok(R"({"messages":[],"now":1})"));
  e2e::logIn(sb, srv.url());
  Result r = sb.bot({"whoami"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sb.read(sb.configPath()), e2e::cfgFile(srv.url(), "tok", "bob\x1b[2J", "N\a" + Turned, false));

  r = sb.bot({"config"});
  EXPECT_EQ(r.out, "服务器：" + srv.url() + "\n用户：@bob" + R + "[2J\n昵称：N" + R + TurnedShown +
                       "\n机器人：false\nToken：***\n配置：" + sb.configPath() + "\n");
  r = sb.bot({"watch", "--once", "--since", "0"});
  EXPECT_EQ(r.err, "watch 起来了：@bob" + R + "[2J，每 5s 问一次\n");
}

}  // namespace
