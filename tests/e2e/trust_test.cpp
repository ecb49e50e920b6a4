// What the client believes: answers that are not JSON, logins without a token, files another user
// could have planted, a cursor from the future, redirects to other origins, the status of a failed
// watch --once and a stop signal while a hook runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/command_case.h"
#include "e2e/harness.h"
#include "e2e/mcp_session.h"
#include "json/json.h"
#include "support/bounds.h"

namespace {

using e2e::CommandCase;
using e2e::ok;
using e2e::Result;
using namespace std::chrono_literals;

// A uid and gid that no account on the machine has: the owner of another user's files.
constexpr uid_t Stranger = 54321;

const std::string Portal = "<html><body>Sign in to the hotel Wi-Fi</body></html>";
// Expected stderr for a non-JSON answer; it carries a {server} token where the agent-mode test
// below writes srv.url() into the same text.
const std::string NotJson = "✗ 服务器的回答不是 JSON（200，{server}）\n";

// Waits up to bound for cond, looking every 10 ms.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = 10s) {
  // The deadline is fixed once from the scaled bound, and cond is polled until then.
  for (auto end = std::chrono::steady_clock::now() + support::scaled(bound);
       std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that turns true during the final sleep still
  // counts.
  return cond();
}

TEST(Trust, AnAnswerThatIsNotJsonIsAFailure) {
  // A 200 with an HTML page, or a body nested 600 deep, fails like any non-JSON answer. An empty
  // body or an array answer to say still counts as sent. The whoami and login cases also give the
  // config file expected afterwards, so a failed login leaves the stored token as it was.
  const std::vector<CommandCase> cases = {
      {.name = "whoami",
       .args = {"whoami"},
       .routes = {{"GET", "/api/me", ok(Portal)}},
       .sent = {"GET /api/me"},
       .err = NotJson,
       .status = 1,
       .file = e2e::configFor("{server}", true)},
      {.name = "inbox",
       .args = {"inbox", "--since", "0"},
       .routes = {{"GET", "/api/bot/inbox", ok(Portal)}},
       .sent = {"GET /api/bot/inbox?since=0"},
       .err = NotJson,
       .status = 1},
      {.name = "say",
       .args = {"say", "bob", "hi"},
       .routes = {{"POST", "/api/bot/say", ok(Portal)}},
       .sent = {R"(POST /api/bot/say {"task":"","text":"hi","to":"bob"})"},
       .err = NotJson,
       .status = 1},
      {.name = "too deep to read",
       .args = {"say", "bob", "hi"},
       .routes = {{"POST", "/api/bot/say", ok(std::string(600, '[') + std::string(600, ']'))}},
       .sent = {R"(POST /api/bot/say {"task":"","text":"hi","to":"bob"})"},
       .err = NotJson,
       .status = 1},
      {.name = "login keeps the token",
       .args = {"login", "--user", "mybot", "--pass", "pw"},
       .routes = {{"POST", "/api/login", ok(Portal)}},
       .sent = {R"(POST /api/login {"password":"pw","username":"mybot"})"},
       .err = NotJson,
       .status = 1,
       .file = e2e::configFor("{server}", true)},
      {.name = "an empty answer to say is still a success",
       .args = {"say", "bob", "hi"},
       .routes = {{"POST", "/api/bot/say", ok("")}},
       .sent = {R"(POST /api/bot/say {"task":"","text":"hi","to":"bob"})"},
       .out = "✓ 发出去了 → @bob\n"},
      {.name = "an array answer to say is still a success",
       .args = {"say", "bob", "hi"},
       .routes = {{"POST", "/api/bot/say", ok("[]")}},
       .sent = {R"(POST /api/bot/say {"task":"","text":"hi","to":"bob"})"},
       .out = "✓ 发出去了 → @bob\n"},
  };
  // Each case gets its own sandbox run through runCase, with its routes, requests, output, status
  // and file checked there.
  for (const CommandCase& c : cases) e2e::runCase(c);
}

// In agent mode the same failure becomes a tool result with isError set and no structuredContent.
// Its text is the terminal message without the "✗ " mark and the newline.
TEST(Trust, SendMessageInTheAgentModeGetsAnErrorResult) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  e2e::logIn(sb, srv.url());
  srv.on("POST", "/api/bot/say", ok(Portal));
  e2e::McpSession mcp(sb, {});
  ASSERT_TRUE(mcp.initialize());
  mcp.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send_message",)"
           R"("arguments":{"to":"bob","text":"hi"}}})");
  json::Value got;
  std::string err;
  // Waits up to 10 s for the single reply line to the tools/call request.
  ASSERT_TRUE(json::parseJSON(mcp.line(10000ms), &got, &err)) << err;
  const json::Value& result = json::member(got, "result");
  EXPECT_TRUE(json::isTrue(json::member(result, "isError")));
  EXPECT_FALSE(result.contains("structuredContent"));
  EXPECT_EQ(json::str(json::member(result["content"][0], "text")),
            "服务器的回答不是 JSON（200，" + srv.url() + "）");
  // Exactly one say request: the failed call is not retried.
  EXPECT_EQ(srv.requestsTo("/api/bot/say").size(), 1u);
  // Closing stdin ends the session, which must exit with status 0 within 5 s.
  mcp.closeInput();
  EXPECT_EQ(mcp.wait(5000ms), 0);
}

// How a file is made unsafe: handed to another user, or opened to others' writes.
struct Unsafe {
  const char* name;
  bool stranger;
  mode_t mode;
};
// Each entry breaks one rule only: a stranger's file keeps the private 0600 mode, and the user's
// own file is opened to all writes, so each check is exercised on its own.
const Unsafe UnsafeFiles[] = {{"another user's", true, 0600}, {"writable by all", false, 0666}};

// Makes path unsafe as u says; false (and the test skipped) when that needs root and we are not.
bool makeUnsafe(const std::string& path, const Unsafe& u) {
  // chmod comes first; chown runs only for the stranger case, and either failing gives false.
  if (::chmod(path.c_str(), u.mode) != 0) return false;
  return !u.stranger || ::chown(path.c_str(), Stranger, Stranger) == 0;
}

TEST(Trust, AConfigurationThatIsNotYoursIsRefusedBeforeAnyRequest) {
  // register and login would send a password, and the rest would use the stored token, so every
  // one must stop before any request.
  const std::vector<std::vector<std::string>> commands = {
      {"register", "--user", "mybot", "--pass", "secret1"},
      {"login", "--user", "mybot", "--pass", "secret1"},
      {"whoami"},
      {"say", "bob", "hi"},
      {"watch", "--once"},
      {"logout"},
      {"config"},
  };
  for (const Unsafe& u : UnsafeFiles) {
    // The stranger case needs root for chown; without root only the mode case runs.
    if (u.stranger && ::geteuid() != 0) continue;  // chown needs root, as in CI
    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE(std::string(u.name) + ": " + args[0]);
      e2e::Sandbox sb;
      e2e::ScriptServer planted;
      // The config names the planted server, so a request made despite the refusal would appear in
      // planted.requests().
      const std::string file = e2e::configFor(planted.url(), true);
      sb.write(sb.configPath(), file);
      ASSERT_TRUE(makeUnsafe(sb.configPath(), u));
      Result r = sb.bot(args);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "✗ 配置文件不安全（不是你的，或别人能写）：" + sb.configPath() + "\n");
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(planted.requests().empty());
      // The refused file stays byte for byte as written: nothing is rewritten or repaired.
      EXPECT_EQ(sb.read(sb.configPath()), file);
    }
  }
}

TEST(Trust, ACursorThatIsNotYoursIsRefusedBeforeAnyRequest) {
  for (const Unsafe& u : UnsafeFiles) {
    if (u.stranger && ::geteuid() != 0) continue;
    SCOPED_TRACE(u.name);
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    e2e::logIn(sb, srv.url());
    const std::string cursor = sb.dir() + "/cursor";
    // Whatever its value, the cursor must still hold exactly these bytes after the refusal.
    sb.write(cursor, "4102444800\n");
    ASSERT_TRUE(makeUnsafe(cursor, u));
    e2e::Run run{{"watch", "--once", "--quiet"}};
    // QUILBO_BOT_CURSOR points watch at this file in place of its default cursor.
    run.env["QUILBO_BOT_CURSOR"] = cursor;
    Result r = sb.bot(run);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "✗ 游标文件不安全（不是你的，或别人能写）：" + cursor + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(srv.requests().empty());
    EXPECT_EQ(sb.read(cursor), "4102444800\n");
  }
}

TEST(Trust, ASaveNeverReplacesWhatItDidNotWrite) {
  struct Case {
    const char* name;
    bool planted;  // a link of another user's in a sticky world-writable folder, to the victim
  };
  // The text file case reaches the server (one login request) but will not overwrite contents the
  // program did not write. The planted case is refused before any request.
  for (const Case& c : {Case{"a planted link", true}, Case{"a text file", false}}) {
    SCOPED_TRACE(c.name);
    if (c.planted && ::geteuid() != 0) continue;  // lchown needs root
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    srv.on("POST", "/api/login", ok(R"({"token":"t","user":{"username":"mybot","nickname":"N"}})"));
    const std::string victim = sb.dir() + "/victim.txt";
    const std::string bytes = c.planted ? e2e::configFor(srv.url(), false) : "my notes\n";
    sb.write(victim, bytes);
    std::string path = victim;
    std::string err = "✗ 登录成功但配置存不下来：" + path + "：里面不是这个程序写的内容，不替换它\n";
    if (c.planted) {
      const std::string shared = sb.dir() + "/tmp";
      // mkdir's mode is masked by the umask, so chmod sets the sticky, world-writable 01777
      // exactly afterwards.
      ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
      path = shared + "/quilbo.json";
      ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
      // lchown changes the link's own owner, not the victim's, so only the link looks foreign.
      ASSERT_EQ(::lchown(path.c_str(), Stranger, Stranger), 0);
      // Not even read: the victim's file would name the server that gets the password.
      err = "✗ 配置文件不安全（不是你的，或别人能写）：" + path + "\n";
    }
    e2e::Run run{{"login", "--user", "mybot", "--pass", "pw", "--server", srv.url()}};
    run.env["QUILBO_BOT_CONFIG"] = path;
    Result r = sb.bot(run);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, 1);
    // Zero requests when the link is refused, one when login succeeds but the save is refused.
    EXPECT_EQ(srv.requests().size(), c.planted ? 0u : 1u);
    EXPECT_EQ(sb.read(victim), bytes);
  }
}

TEST(Trust, ACursorFromTheFutureGivesWayToTheServicesNow) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  e2e::logIn(sb, srv.url());
  const std::int64_t now = 1764300000;
  // yearAhead is 31,536,000 seconds past the server's now, so the first answer's now is far behind
  // the cursor.
  const std::int64_t yearAhead = now + 365 * 86400;
  srv.sequence("GET", "/api/bot/inbox",
               {ok(R"({"messages":[],"now":)" + std::to_string(now) + "}"),
                ok(R"({"messages":[{"id":"m_2"}],"now":)" + std::to_string(now + 5) + "}"),
                ok(R"({"messages":[],"now":)" + std::to_string(now + 10) + "}")});
  const std::string cursor = sb.dir() + "/cursor";
  sb.write(cursor, std::to_string(yearAhead) + "\n");
  // watch runs until the 1.5 s timeout kills it; at a 20 ms interval it polls at least three
  // times.
  e2e::Run run{{"watch", "--quiet", "--interval", "20ms"}};
  run.env["QUILBO_BOT_CURSOR"] = cursor;
  run.timeout = 1500ms;
  Result r = sb.bot(run);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.out, "{\"id\":\"m_2\"}\n");
  EXPECT_EQ(r.err, "× 游标比服务器的时间还晚，从服务器的现在开始\n");  // once
  std::vector<e2e::Received> polls = srv.requestsTo("/api/bot/inbox");
  ASSERT_GE(polls.size(), 3u);
  // Trace: since=yearAhead gets now back, so the next poll asks from now, gets m_2 with now+5,
  // then asks from now+5 and stores now+10.
  EXPECT_EQ(e2e::sinceOf(polls[0].target), yearAhead);
  EXPECT_EQ(e2e::sinceOf(polls[1].target), now);
  EXPECT_EQ(e2e::sinceOf(polls[2].target), now + 5);
  EXPECT_EQ(sb.read(cursor), std::to_string(now + 10) + "\n");
}

TEST(Trust, ABodyNeverFollowsARedirectToAnotherOrigin) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv, other;
  const std::string before = e2e::configFor(srv.url(), false);
  sb.write(sb.configPath(), before);
  const std::string target = other.url() + "/api/login";
  // A 307 keeps the method and body, so following it would resend the password to the other port.
  srv.on("POST", "/api/login", e2e::reply(307, "", {{"Location", target}}));
  other.on("POST", "/api/login", ok(R"({"token":"stolen"})"));
  Result r = sb.bot({"login", "--user", "mybot", "--pass", "secret1"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ 连不上服务器（" + srv.url() + "）：Post \"" + srv.url() +
                       "/api/login\": refused to send the request body to another origin (307 to \"" +
                       target + "\")\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(other.requests().empty()) << "the password went to the other port";
  // The config still names the first server and holds no token from the redirect.
  EXPECT_EQ(sb.read(sb.configPath()), before);
}

TEST(Trust, WatchOnceEndsWithOneAfterAFailedPoll) {
  struct Case {
    const char* name;
    bool reachable;
    int status;
  };
  for (const Case& c : {Case{"a closed port", false, 1}, Case{"a service that answers", true, 0}}) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    srv.on("GET", "/api/bot/inbox", ok(R"({"messages":[{"id":"m_1"}],"now":150})"));
    // closedUrl gives an address where nothing listens, so the only poll fails.
    e2e::logIn(sb, c.reachable ? srv.url() : e2e::closedUrl());
    Result r = sb.bot({"watch", "--once", "--quiet", "--since", "0"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.reachable ? "{\"id\":\"m_1\"}\n" : "");
    // stderr is empty exactly when the service answered.
    EXPECT_EQ(r.err.empty(), c.reachable) << r.err;
  }
}

// watch with a cursor file and a hook that hangs, stopped by a signal while the hook runs.
class StopSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server answers with m_1 and now 150, so a finished pass would move the cursor from 100
    // to 150.
    e2e::logIn(sb, srv.url());
    srv.on("GET", "/api/bot/inbox", ok(R"({"messages":[{"id":"m_1"}],"now":150})"));
    sb.write(cursor, "100\n");
  }
  // Starts watch through a shell (wrap, with $0 the client and $W the watch arguments) in the background.
  void start(const std::string& hookBody, const std::string& wrap) {
    // The hook first writes its own pid; hookGone and TearDown use that pid as the hook's process
    // group.
    std::string hook = "echo $$ > '" + hookPid + "'; " + hookBody;
    background = std::thread([this, hook, wrap] {
      // With sh -c, the client binary becomes $0 and the watch arguments $@ inside wrap.
      e2e::Run run{{"-c", wrap, e2e::botBin(), "watch", "--quiet", "--interval", "50ms", "--hook", hook}};
      run.env = {{"QUILBO_BOT_CURSOR", cursor}, {"PIDFILE", watchPid}};
      run.timeout = 30s;
      watched = sb.exec("/bin/sh", run);
    });
    // Signals are sent only once both pid files hold complete lines.
    ASSERT_TRUE(eventually([&] { return pidIn(hookPid) > 0 && pidIn(watchPid) > 0; }));
  }
  int pidIn(const std::string& f) {
    if (!sb.exists(f)) return -1;
    std::string s = sb.read(f);
    // A file without its final newline may still be being written, so it counts as absent.
    return s.empty() || s.back() != '\n' ? -1 : std::stoi(s);
  }
  // Whether no process of the hook's group runs any more (a zombie waiting for pid 1 does not).
  bool hookGone() {
    int group = pidIn(hookPid);
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string stat = sb.read(e.path().string() + "/stat");
      // The last ')' ends the command name, which may itself contain spaces or parentheses.
      std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      // After "(comm) ": the state, the parent and the process group.
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      int parent = 0, pgrp = 0;
      // A zombie still in the group does not count as running.
      if ((rest >> state >> parent >> pgrp) && pgrp == group && state != 'Z') return false;
    }
    return true;
  }
  void TearDown() override {
    // The negative pid kills the hook's whole group, so no sleep outlives the test, and the thread
    // can then be joined.
    if (pidIn(hookPid) > 0) ::kill(-pidIn(hookPid), SIGKILL);
    if (background.joinable()) background.join();
  }

  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  // These members are initialized after sb, which is declared first, so sb.dir() is ready here.
  std::string cursor = sb.dir() + "/cursor";
  std::string hookPid = sb.dir() + "/hook.pid";
  std::string watchPid = sb.dir() + "/watch.pid";
  std::thread background;
  // Written by the background thread, and read only after background.join().
  Result watched;
};

TEST_F(StopSignal, SigtermReachesTheHookAndTheMessageComesAgain) {
  // The shell reports watch's status as it sees it.
  start("sleep 30", R"("$0" "$@" & echo $! > "$PIDFILE"; wait $!; echo "status $?" >&2)");
  if (HasFatalFailure()) return;
  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pidIn(watchPid), SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return hookGone(); }, 6s));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 6s);
  background.join();
  EXPECT_EQ(watched.out, "{\"id\":\"m_1\"}\n");
  // Nothing more from watch itself; the shell's own report of the job may come before its status.
  EXPECT_EQ(watched.err.find("×"), std::string::npos) << watched.err;
  // 143 is 128 plus SIGTERM's 15: watch ended by the signal and not with a status of its own.
  const std::string status = "status 143\n";
  ASSERT_GE(watched.err.size(), status.size()) << watched.err;
  EXPECT_EQ(watched.err.substr(watched.err.size() - status.size()), status);
  // The cursor stays at 100, so the message whose hook was interrupted is not marked as handled.
  EXPECT_EQ(sb.read(cursor), "100\n");
  e2e::Run again{{"watch", "--once", "--quiet"}};
  again.env["QUILBO_BOT_CURSOR"] = cursor;
  Result r = sb.bot(again);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"id\":\"m_1\"}\n");
  std::vector<e2e::Received> polls = srv.requestsTo("/api/bot/inbox");
  ASSERT_FALSE(polls.empty());
  // The rerun asks from 100 again, delivers m_1 a second time and only then stores 150.
  EXPECT_EQ(e2e::sinceOf(polls.back().target), 100);
  EXPECT_EQ(sb.read(cursor), "150\n");
}

TEST_F(StopSignal, EachStopSignalEndsWatchAsItWouldAndAHookThatIgnoresItIsKilled) {
  struct Case {
    int sig;
    bool ignoredByHook;
  };
  // SIGINT and SIGHUP reach a hook that dies with the signal; the SIGTERM case uses a hook that
  // ignores it.
  for (const Case& c : {Case{SIGINT, false}, Case{SIGHUP, false}, Case{SIGTERM, true}}) {
    SCOPED_TRACE(c.sig);
    // Pid files from the previous case are removed, so start waits for fresh ones.
    for (const std::string& f : {hookPid, watchPid}) ::unlink(f.c_str());
    std::string body = c.ignoredByHook ? "trap '' TERM; sleep 30" : "sleep 30";
    // exec makes the recorded pid the client's own, so the signal goes straight to watch.
    start(body, R"(echo $$ > "$PIDFILE"; exec "$0" "$@")");
    if (HasFatalFailure()) return;
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pidIn(watchPid), c.sig), 0);
    EXPECT_TRUE(eventually([&] { return hookGone(); }, 6s));
    auto took = std::chrono::steady_clock::now() - sent;
    background.join();
    // watch ends by the same signal it received, with nothing printed to stderr.
    EXPECT_EQ(watched.signal, c.sig);
    EXPECT_EQ(watched.err, "");
    EXPECT_EQ(watched.out, "{\"id\":\"m_1\"}\n");
    if (c.ignoredByHook) {
      // A hook that ignores the signal is only killed after a grace of about 5 s.
      EXPECT_GE(took, 4500ms) << "SIGKILL came before the 5 s";
    }
    EXPECT_EQ(sb.read(cursor), "100\n");
  }
}

}  // namespace
