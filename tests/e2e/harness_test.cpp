// Checks of the harness itself.
#include "e2e/harness.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "e2e/command_case.h"
#include "support/env.h"

TEST(Harness, RunsAProgramAndCollectsStreamsAndStatus) {
  e2e::Sandbox sb;
  e2e::Run run;
  run.args = {"-c",
              "echo out; echo err >&2; printf '%s' "
              "\"$HOME|$TZ|$LANG|$QUILBO_BOT_CONFIG|${http_proxy-unset}\"; exit 3"};
  // Setting and then erasing leaves the key absent, and ${http_proxy-unset} prints unset only for
  // an absent variable, not an empty one. printf adds no newline, so out ends exactly at the
  // expansion.
  sb.env()["http_proxy"] = "";
  sb.env().erase("http_proxy");
  e2e::Result r = sb.exec("/bin/sh", run);
  EXPECT_EQ(r.out, "out\n" + sb.home() + "|UTC|C.UTF-8|" + sb.configPath() + "|unset");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(r.timedOut);
}

TEST(Harness, EnvironmentIsCleanAndRunEnvOverrides) {
  e2e::Result r;
  {
    // These variables are set in the test process only within this block, and the sandbox is made
    // while they are set; the output shows they still do not reach the child. r lives outside the
    // block so it outlasts them.
    support::ScopedEnv server("QUILBO_BOT_SERVER", "http://127.0.0.1:1");
    support::ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:1");
    e2e::Sandbox sb;
    e2e::Run run;
    run.args = {"-c", "env | sort"};
    run.env["QUILBO_BOT_X"] = "y";
    r = sb.exec("sh", run);
  }
  EXPECT_EQ(r.out.find("QUILBO_BOT_SERVER"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("PROXY"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("QUILBO_BOT_X=y\n"), std::string::npos) << r.out;
}

TEST(Harness, PipesLargeInputWithoutDeadlock) {
  e2e::Sandbox sb;
  e2e::Run run;
  run.args = {"-c", "cat; cat >&2 </dev/null"};
  run.in = e2e::Stdin::Pipe;
  // 3 << 20 is 3,145,728 bytes, far more than a pipe holds, so cat blocks on its output unless the
  // harness drains stdout while it still feeds stdin.
  run.input.assign(3 << 20, 'x');
  run.timeout = std::chrono::milliseconds(10000);
  e2e::Result r = sb.exec("/bin/sh", run);
  EXPECT_EQ(r.out.size(), run.input.size());
  EXPECT_EQ(r.status, 0);
}

TEST(Harness, StdinKinds) {
  struct Case {
    e2e::Stdin in;
    std::string want;
  };
  const Case cases[] = {
      {e2e::Stdin::DevNull, "notty\n"}, {e2e::Stdin::Pipe, "notty\n"}, {e2e::Stdin::Pty, "tty\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.in));
    e2e::Sandbox sb;
    e2e::Run run;
    // test -t 0 is true only when standard input is a terminal, so only Pty prints tty.
    run.args = {"-c", "if test -t 0; then echo tty; else echo notty; fi"};
    run.in = c.in;
    EXPECT_EQ(sb.exec("/bin/sh", run).out, c.want);
  }
}

TEST(Harness, TimeoutKillsTheProcessGroup) {
  e2e::Sandbox sb;
  e2e::Run run;
  // The background sleep shares the shell's process group. Finishing within 3 s of a 30 s sleep,
  // with nothing printed, shows the timeout ended both sleeps and not just the shell.
  run.args = {"-c", "sleep 30 & sleep 30; echo never"};
  run.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  e2e::Result r = sb.exec("/bin/sh", run);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "");
}

TEST(Harness, StdoutClosedAfterFirstLine) {
  e2e::Sandbox sb;
  e2e::Run run;
  // yes writes forever; once stdout is closed after y\n, its next write fails and it ends, after
  // which the shell still writes gone to stderr.
  run.args = {"-c", "yes; echo gone >&2"};
  run.stdoutClosedAfterFirstLine = true;
  run.timeout = std::chrono::milliseconds(5000);
  e2e::Result r = sb.exec("/bin/sh", run);
  EXPECT_EQ(r.out, "y\n");
  EXPECT_EQ(r.err, "gone\n");
  EXPECT_FALSE(r.timedOut);
}

TEST(Harness, FilesBelowTheSandbox) {
  e2e::Sandbox sb;
  sb.write("config/config.json", "{}\n");
  EXPECT_TRUE(sb.exists(sb.configPath()));
  EXPECT_EQ(sb.read("config/config.json"), "{}\n");
  EXPECT_FALSE(sb.exists("nope"));
}

TEST(Harness, QuilboServerStartsAnswersAndStops) {
  e2e::Sandbox sb;
  auto start = std::chrono::steady_clock::now();
  e2e::QuilboServer qs(sb.dir());
  ASSERT_GT(qs.port(), 0);
  EXPECT_EQ(qs.url(), "http://127.0.0.1:" + std::to_string(qs.port()));
  EXPECT_GT(qs.pid(), 0);
  e2e::Run run;
  // /dev/tcp is a bash feature, hence /bin/bash; the port is passed as the argument after the
  // script, where it becomes $0.
  run.args = {"-c", "exec 3<>/dev/tcp/127.0.0.1/$0 && echo open", std::to_string(qs.port())};
  run.timeout = std::chrono::milliseconds(5000);
  EXPECT_EQ(sb.exec("/bin/bash", run).out, "open\n");
  EXPECT_EQ(qs.stop(), 0);
  EXPECT_EQ(qs.pid(), -1);
  EXPECT_TRUE(sb.exists("quilbo.db"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

namespace {

// The descriptors open in this process.
std::set<int> openFds() {
  // Each entry of /proc/self/fd is named by a descriptor number; if the folder cannot be listed,
  // the set comes back empty.
  std::set<int> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec))
    fds.insert(std::stoi(e.path().filename()));
  return fds;
}

}  // namespace

TEST(Harness, SetUpFailuresAreTestFailuresAndLeaveNoDescriptor) {
  struct Case {
    const char* name;
    e2e::Stdin in;
    int room;           // descriptors left free for the run
    const char* error;  // what the failure says
  };
  // room is how many descriptors stay free, and each case name says which step runs short. With 3
  // free, one pipe's two ends fit but a second pipe does not. With Pty, 4 go to two pipes, and a
  // fifth lets the terminal open but not its other side.
  const Case cases[] = {
      {"second output pipe", e2e::Stdin::DevNull, 3, "harness: pipe"},
      {"input pipe", e2e::Stdin::Pipe, 5, "harness: pipe"},
      {"pseudo-terminal", e2e::Stdin::Pty, 4, "harness: posix_openpt"},
      {"the terminal's other side", e2e::Stdin::Pty, 5, "harness: /dev/pts/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    const std::set<int> before = openFds();
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0) << std::strerror(errno);
    rlimit tight = old;
    // The limit sits 32 above the highest descriptor in use, so filling it takes few opens; it
    // must not exceed the hard limit or setrlimit would refuse it.
    tight.rlim_cur = static_cast<rlim_t>(*before.rbegin() + 32);
    ASSERT_LE(tight.rlim_cur, old.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0) << std::strerror(errno);
    // Every free number below the limit taken, then room of them given back.
    std::vector<int> fillers;
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
         fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
      fillers.push_back(fd);
    // Filling counts only if the loop stopped at the descriptor limit and there are enough fillers
    // to give room of them back.
    bool filled = errno == EMFILE && fillers.size() >= static_cast<std::size_t>(c.room);
    for (int i = 0; filled && i < c.room; ++i) {
      ::close(fillers.back());
      fillers.pop_back();
    }
    e2e::Run run{{"-c", "echo never"}};
    run.in = c.in;
    e2e::Result r;
    if (filled) EXPECT_NONFATAL_FAILURE(r = sb.exec("/bin/sh", run), c.error);
    // The fillers and the old limit are restored before the ASSERT below, so a fatal assertion
    // cannot leave the process short of descriptors for later tests.
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0) << std::strerror(errno);
    ASSERT_TRUE(filled) << "could not use up the descriptors";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, -1);
    // rfind from position 0 only matches at the start, so err must begin with the case's error.
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    EXPECT_EQ(openFds(), before);
  }
}

TEST(Harness, EachRunClosesWhatItOpened) {
  for (e2e::Stdin in : {e2e::Stdin::DevNull, e2e::Stdin::Pipe, e2e::Stdin::Pty}) {
    SCOPED_TRACE(static_cast<int>(in));
    e2e::Sandbox sb;
    const std::set<int> before = openFds();
    // DevNull gives cat nothing to copy, and on a terminal test -t 0 succeeds so cat never runs;
    // only Pipe echoes x.
    e2e::Run run{{"-c", "test -t 0 || cat"}};
    run.in = in;
    run.input = "x\n";
    run.timeout = std::chrono::milliseconds(5000);
    e2e::Result r = sb.exec("/bin/sh", run);
    EXPECT_EQ(r.out, in == e2e::Stdin::Pipe ? "x\n" : "");
    EXPECT_EQ(openFds(), before);
  }
}

TEST(Harness, ScriptServerReportsRoutesNoRequestUsed) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  srv.on("GET", "/api/me", e2e::ok(R"({"username":"mybot"})"));
  srv.on("POST", "/api/logout", e2e::ok("{}"));
  srv.sequence("GET", "/api/bot/inbox", {e2e::ok("{}")});
  EXPECT_EQ(srv.unusedRoutes(),
            (std::vector<std::string>{"GET /api/bot/inbox", "GET /api/me", "POST /api/logout"}));
  e2e::logIn(sb, srv.url());
  EXPECT_EQ(sb.bot({"whoami"}).status, 0);
  // After whoami, only GET /api/me has been matched, so that route alone leaves the list.
  EXPECT_EQ(srv.unusedRoutes(), (std::vector<std::string>{"GET /api/bot/inbox", "POST /api/logout"}));
}

TEST(Harness, RunCaseFailsWhenTheCommandSkipsAScriptedCall) {
  // Everything as whoami leaves it, but one scripted answer is never asked for.
  e2e::CommandCase c{.args = {"whoami"},
                     .routes = {{"GET", "/api/me", e2e::ok(R"({"username":"mybot","nickname":"N"})")},
                                {"GET", "/api/friends", e2e::ok("{}")}},
                     .sent = {"GET /api/me"},
                     .out = "@mybot（N）\n  好友 0 个 · 服务器 {server}\n"};
  EXPECT_NONFATAL_FAILURE(e2e::runCase(c), "a scripted answer that no request asked for");
  // With the unused /api/friends route removed, the same case runs without a failure.
  c.routes.pop_back();
  e2e::runCase(c);
}
