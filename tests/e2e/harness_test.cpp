// Checks of the harness itself.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "e2e/harness.h"

TEST(Harness, RunsAProgramAndCollectsStreamsAndStatus) {
  e2e::Sandbox sb;
  e2e::Run run;
  run.args = {"-c", "echo out; echo err >&2; printf '%s' \"$HOME|$TZ|$LANG|$QUILBO_BOT_CONFIG|${http_proxy-unset}\"; exit 3"};
  sb.env()["http_proxy"] = "";
  sb.env().erase("http_proxy");
  e2e::Result r = sb.exec("/bin/sh", run);
  EXPECT_EQ(r.out, "out\n" + sb.home() + "|UTC|C.UTF-8|" + sb.configPath() + "|unset");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(r.timedOut);
}

TEST(Harness, EnvironmentIsCleanAndRunEnvOverrides) {
  setenv("QUILBO_BOT_SERVER", "http://127.0.0.1:1", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  e2e::Sandbox sb;
  e2e::Run run;
  run.args = {"-c", "env | sort"};
  run.env["QUILBO_BOT_X"] = "y";
  e2e::Result r = sb.exec("sh", run);
  unsetenv("QUILBO_BOT_SERVER");
  unsetenv("HTTPS_PROXY");
  EXPECT_EQ(r.out.find("QUILBO_BOT_SERVER"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("PROXY"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("QUILBO_BOT_X=y\n"), std::string::npos) << r.out;
}

TEST(Harness, PipesLargeInputWithoutDeadlock) {
  e2e::Sandbox sb;
  e2e::Run run;
  run.args = {"-c", "cat; cat >&2 </dev/null"};
  run.in = e2e::Stdin::Pipe;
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
  const Case cases[] = {{e2e::Stdin::DevNull, "notty\n"}, {e2e::Stdin::Pipe, "notty\n"}, {e2e::Stdin::Pty, "tty\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.in));
    e2e::Sandbox sb;
    e2e::Run run;
    run.args = {"-c", "if test -t 0; then echo tty; else echo notty; fi"};
    run.in = c.in;
    EXPECT_EQ(sb.exec("/bin/sh", run).out, c.want);
  }
}

TEST(Harness, TimeoutKillsTheProcessGroup) {
  e2e::Sandbox sb;
  e2e::Run run;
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
  run.args = {"-c", "exec 3<>/dev/tcp/127.0.0.1/$0 && echo open", std::to_string(qs.port())};
  run.timeout = std::chrono::milliseconds(5000);
  EXPECT_EQ(sb.exec("/bin/bash", run).out, "open\n");
  EXPECT_EQ(qs.stop(), 0);
  EXPECT_EQ(qs.pid(), -1);
  EXPECT_TRUE(sb.exists("quilbo.db"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
