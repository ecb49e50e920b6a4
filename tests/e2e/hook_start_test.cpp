// watch with a hook and no sh to run it: a failure at start, before any poll, so that no message
// is marked read for a hook that could never start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/fixture.h"
#include "e2e/harness.h"

namespace {

// The exact standard-error text every case in the first test must produce, and nothing else: one
// line saying no sh was found on PATH, so the hook cannot run.
const std::string NoShell =
    "✗ 找不到 sh：PATH 里的文件夹都没有它，hook 跑不起来。把 sh 所在的文件夹加进 PATH 再启动"
    "（Windows：Git for Windows 的 C:\\Program Files\\Git\\usr\\bin）\n";

TEST(HookStart, NoShellFailsBeforeTheFirstPoll) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* path;  // below the sandbox
  };
  // Each case sets PATH to one folder under the sandbox. It is a folder that does not exist,
  // "plain" whose sh has no execute bit, or "dir" where sh is a directory. The second case has no
  // --once, so the check must come before watch's loop, not inside it.
  const Case cases[] = {
      {"once", {"watch", "--once", "--since", "0", "--hook", "true"}, "no-such-folder"},
      {"polling for ever", {"watch", "--interval", "0", "--hook", "true"}, "no-such-folder"},
      {"an sh that cannot be run", {"watch", "--once", "--since", "0", "--hook", "true"}, "plain"},
      {"a folder named sh", {"watch", "--once", "--since", "0", "--hook", "true"}, "dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    e2e::logIn(sb, srv.url());
    srv.on("GET", "/api/bot/inbox", e2e::Reply{200, R"({"messages":[{"id":"m1"}],"now":99})"});
    srv.on("GET", "/api/bot/threads", e2e::Reply{200, R"({"now":50})"});
    sb.write("plain/sh", "#!/bin/sh\n");  // 0644: not a program
    ASSERT_EQ(::mkdir((sb.dir() + "/dir").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((sb.dir() + "/dir/sh").c_str(), 0700), 0);
    // The cursor is seeded with 7 so the last check can show it was left as it was. A failure at
    // start must not move where reading resumes.
    sb.write("cursor", "7\n");
    ASSERT_EQ(::chmod((sb.dir() + "/cursor").c_str(), 0600), 0);
    e2e::Run run{c.args};
    run.env["PATH"] = sb.dir() + "/" + c.path;
    run.env["QUILBO_BOT_CURSOR"] = sb.dir() + "/cursor";
    e2e::Result r = sb.bot(run);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, NoShell);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(srv.requests().empty()) << "nothing fetched, nothing marked read";
    EXPECT_EQ(sb.read("cursor"), "7\n");
  }
}

// Without --hook, a PATH that leads nowhere does not matter: the one message is printed as its
// JSON line and the status is 0.
TEST(HookStart, WithoutAHookNoShellIsNeeded) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  e2e::logIn(sb, srv.url());
  srv.on("GET", "/api/bot/inbox", e2e::Reply{200, R"({"messages":[{"id":"m1"}],"now":99})"});
  e2e::Run run{{"watch", "--once", "--quiet", "--since", "0"}};
  run.env["PATH"] = sb.dir() + "/no-such-folder";
  e2e::Result r = sb.bot(run);
  EXPECT_EQ(r.out, "{\"id\":\"m1\"}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(HookStart, TheShFoundIsTheOneRun) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  e2e::logIn(sb, srv.url());
  srv.on("GET", "/api/bot/inbox", e2e::Reply{200, R"({"messages":[{"id":"m1"}],"now":99})"});
  ASSERT_EQ(::mkdir((sb.dir() + "/bin").c_str(), 0700), 0);
  // bin/sh links to the system shell. PATH lists the missing folder first, so the run only
  // succeeds if the lookup skips it and runs the sh found in bin.
  ASSERT_EQ(::symlink("/bin/sh", (sb.dir() + "/bin/sh").c_str()), 0);
  // Only the shell's own commands: PATH has nothing else.
  e2e::Run run{{"watch", "--once", "--quiet", "--since", "0", "--hook", "read -r l; echo \"got $l\" >&2"}};
  run.env["PATH"] = sb.dir() + "/no-such-folder:" + sb.dir() + "/bin";
  e2e::Result r = sb.bot(run);
  EXPECT_EQ(r.out, "{\"id\":\"m1\"}\n");
  // The hook's read takes the message line from stdin and echo writes it to stderr, so the JSON
  // line shows on both streams.
  EXPECT_EQ(r.err, "got {\"id\":\"m1\"}\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
