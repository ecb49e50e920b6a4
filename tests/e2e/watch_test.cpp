// watch and its hook against the scriptable server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/command_case.h"
#include "e2e/fixture.h"
#include "e2e/harness.h"
#include "e2e/server_raw.h"
#include "support/bounds.h"
#include "support/net.h"

namespace {

using e2e::Reply;
using e2e::Result;

using e2e::CommandCase;
using e2e::logIn;
using e2e::masked;
using e2e::runCase;
using e2e::sinceOf;

// The message whose hook ends watch: the hook sends SIGTERM to its parent, watch itself.
constexpr const char* StopHook = "kill -TERM $PPID";
// None of these tests' hooks reads the message, so any message ends watch; this one is the last
// line watch prints before its SIGTERM, which is why r.out ends with it.
constexpr const char* StopMessage = R"({"id":"stop"})";

// A poll answer that mixes objects with a string, a number, an array and null; only the three
// objects reach stdout, as MessageLines shows.
const char* const MessageBody = R"({"now":1764300100,"messages":[
    {"id":"m1","from":"alice","name":"Alice","content":"a<b & c>","at":1764300001,"charId":"dm:1"},
    "text", 7, [1], null,
    {"z":1,"a":{"y":[1,"<"],"b":true}},
    {"content":"第二行\n中文","at":1.5e9}]})";
const std::string MessageLines =
    "{\"at\":1764300001,\"charId\":\"dm:1\",\"content\":\"a\\u003cb \\u0026 c\\u003e\",\"from\":\"alice\","
    "\"id\":\"m1\",\"name\":\"Alice\"}\n"
    "{\"a\":{\"b\":true,\"y\":[1,\"\\u003c\"]},\"z\":1}\n"
    "{\"at\":1500000000,\"content\":\"第二行\\n中文\"}\n";

// Only the m1 line, up to and including its newline; the tests that close stdout after one line
// compare against it.
const std::string FirstLine = MessageLines.substr(0, MessageLines.find('\n') + 1);

// The start line for the default 5s interval with no hook; a hook adds its command after a comma,
// as StartLineAndOptions shows.
const std::string Started = "watch 起来了：@mybot，每 5s 问一次\n";

TEST(Watch, OncePrintsOneCompactLinePerObject) {
  // since given: no threads request
  runCase({.args = {"watch", "--once", "--since", "1764300000"},
           .routes = {{"GET", "/api/bot/inbox", e2e::ok(MessageBody)}},
           .sent = {"GET /api/bot/inbox?since=1764300000"},
           .out = MessageLines,
           .err = Started,
           .config = e2e::myBot()});
}

// Each option set is appended to watch --once --since 5, so exactly one poll is made and both the
// start line and that poll's target can be checked.
TEST(Watch, StartLineAndOptions) {
  struct Option {
    std::vector<std::string> args;
    std::string err;
    std::string target;
  };
  // The interval is printed in its normalized form ("0" becomes "0s"), and --name=value works like
  // --name value; --quiet drops the start line; --to loses one leading @ and the rest is
  // query-encoded ("@bob x&y" becomes bob+x%26y, and "@@z" becomes %40z); extra positional words
  // are ignored.
  const Option options[] = {
      {{"--interval", "1m30s"}, "watch 起来了：@mybot，每 1m30s 问一次\n", "/api/bot/inbox?since=5"},
      {{"--interval=500ms", "--hook", "true"},
       "watch 起来了：@mybot，每 500ms 问一次，收到消息就执行：true\n",
       "/api/bot/inbox?since=5"},
      {{"--interval", "0"}, "watch 起来了：@mybot，每 0s 问一次\n", "/api/bot/inbox?since=5"},
      {{"--quiet"}, "", "/api/bot/inbox?since=5"},
      {{"--to", "@bob x&y"}, Started, "/api/bot/inbox?since=5&to=bob+x%26y"},
      {{"--to", "@@z"}, Started, "/api/bot/inbox?since=5&to=%40z"},
      {{"ignored", "positional"}, Started, "/api/bot/inbox?since=5"},
  };
  for (const Option& o : options) {
    std::vector<std::string> args = {"watch", "--once", "--since", "5"};
    args.insert(args.end(), o.args.begin(), o.args.end());
    // The printed argument list names the failing option set in the test output.
    runCase({.name = testing::PrintToString(o.args),
             .args = args,
             .routes = {{"GET", "/api/bot/inbox", e2e::ok(R"({"messages":[]})")}},
             .sent = {"GET " + o.target},
             .err = o.err,
             .config = e2e::myBot()});
  }
}

TEST(Watch, NeedsALoginAndRefusesJson) {
  // The config has a server but no login, so watch stops with the not-logged-in message and status
  // 1.
  runCase({.args = {"watch", "--once"},
           .err = e2e::NotLoggedIn,
           .status = 1,
           .config = "{\n  \"server\": \"{server}\"\n}\n"});
  // With a login, --json still fails at argument parsing: usage text, status 2, and the server
  // sees no request at all.
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  logIn(sb, srv.url());
  Result j = sb.bot({"watch", "--json"});
  EXPECT_EQ(j.err.rfind("flag provided but not defined: -json\nUsage of watch:\n", 0), 0u) << j.err;
  EXPECT_EQ(j.status, 2);
  EXPECT_TRUE(srv.requests().empty());
}

// Without --since, watch asks /api/bot/threads for now, which may be a number or a numeric string.
// A failed request, a missing now or a zero now falls back to the local clock. --since takes a
// duration back from the local clock, a blank value means a day back, and an absolute number is
// used as given without asking threads.
TEST(Watch, StartingCursor) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Reply threads;
    bool asksThreads;
    // For a relative case the cursor must lie between the clock readings taken just before and
    // just after the run, each shifted by value.
    bool relative;       // the cursor is the local clock plus value
    std::int64_t value;  // else the cursor itself
  };
  const Case cases[] = {
      {"service now", {}, Reply{200, R"({"now":1764300000,"threads":[]})"}, true, false, 1764300000},
      {"now as a string", {}, Reply{200, R"({"now":"1764300001"})"}, true, false, 1764300001},
      {"threads fails", {}, Reply{500, R"({"error":"boom"})"}, true, true, 0},
      {"no now", {}, Reply{200, "{}"}, true, true, 0},
      {"now is zero", {}, Reply{200, R"({"now":0})"}, true, true, 0},
      {"since 10m", {"--since", "10m"}, Reply{}, false, true, -600},
      {"since blanks", {"--since", "  "}, Reply{}, false, true, -86400},
      {"since absolute", {"--since", "1700000000"}, Reply{}, false, false, 1700000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    logIn(sb, srv.url());
    srv.on("GET", "/api/bot/threads", c.threads);
    srv.on("GET", "/api/bot/inbox", Reply{200, R"({"messages":[]})"});
    std::vector<std::string> args = {"watch", "--once", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::int64_t before = std::time(nullptr);
    Result r = sb.bot(args);
    std::int64_t after = std::time(nullptr);
    EXPECT_EQ(r.err, "");  // a failed threads request is silent
    EXPECT_EQ(r.status, 0);
    std::vector<e2e::Received> got = srv.requests();
    // When threads is asked, it is the first request and the poll is the second.
    ASSERT_EQ(got.size(), c.asksThreads ? 2u : 1u);
    if (c.asksThreads) {
      EXPECT_EQ(got[0].target, "/api/bot/threads");
    }
    // The since query parameter of the last request, which is the poll.
    std::int64_t since = sinceOf(got.back().target);
    EXPECT_EQ(got.back().path, "/api/bot/inbox");
    if (c.relative) {
      EXPECT_GE(since, before + c.value);
      EXPECT_LE(since, after + c.value);
    } else {
      EXPECT_EQ(since, c.value);
    }
  }
}

// Runs watch with these arguments and the hook that stops it against an inbox that answers poll n
// (from 1) with script(n); the polls it received in *polls.
Result watchPolls(std::function<Reply(int)> script, std::vector<std::string> args,
                  std::vector<e2e::Received>* polls = nullptr) {
  // A fresh sandbox and server for each call, so requestsTo sees only this run's polls.
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  logIn(sb, srv.url());
  // The counter sits in a shared_ptr so that the handler copy kept by the server shares it;
  // pre-increment numbers the first poll 1.
  auto n = std::make_shared<std::atomic<int>>(0);
  srv.on("GET", "/api/bot/inbox", [n, script](const e2e::Received&) { return script(++*n); });
  args.insert(args.begin(), "watch");
  // The script must eventually answer with a message, or watch runs until the 30 s bound and the
  // timedOut expectation fails.
  args.insert(args.end(), {"--hook", StopHook});
  e2e::Run run{args};
  run.timeout = std::chrono::milliseconds(30000);
  Result r = sb.bot(run);
  EXPECT_FALSE(r.timedOut);
  // Polls are copied out only when the caller asks for them.
  if (polls != nullptr) *polls = srv.requestsTo("/api/bot/inbox");
  return r;
}

// One message and no now field; the hook runs on it and ends watch.
const Reply Stop{200, std::string(R"({"messages":[)") + StopMessage + "]}"};

// With interval 0s this makes 25 polls. The heartbeat appears after poll 12 and after poll 24, and
// masked turns its time into T.
TEST(Watch, CursorNeverMovesBackAndHeartbeatsEveryTwelfthPoll) {
  std::vector<e2e::Received> got;
  Result r = watchPolls(
      [](int n) {
        switch (n) {
          case 1:
            return Reply{200, R"({"messages":[],"now":2000})"};
          case 2:
            return Reply{200, R"({"messages":[],"now":1500})"};
          case 3:
            return Reply{200, R"({"messages":[]})"};
          case 4:
            return Reply{200, R"({"messages":[],"now":"3000"})"};
          case 5:
            return Reply{200, R"({"now":-5})"};
          case 25:
            return Stop;
          default:
            return Reply{200, R"({"messages":[],"now":)" + std::to_string(3000 + n) + "}"};
        }
      },
      {"--interval", "0s", "--since", "1000"}, &got);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, std::string(StopMessage) + "\n");
  EXPECT_EQ(masked(r.err),
            "watch 起来了：@mybot，每 0s 问一次，收到消息就执行：kill -TERM $PPID\n"
            "· 还在等（T）\n"
            "· 还在等（T）\n");
  ASSERT_EQ(got.size(), 25u);
  // Poll 1 uses --since. Replies 1 to 5 carry now values of 2000, 1500 (lower, ignored), none,
  // "3000" and -5 (ignored). So polls 2 to 6 ask since 2000, 2000, 2000, 3000 and 3000, and after
  // that poll n+1 asks reply n's 3000+n.
  std::vector<std::int64_t> want = {1000, 2000, 2000, 2000, 3000, 3000};
  for (int n = 6; n < 25; ++n) want.push_back(3000 + n);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("poll " + std::to_string(i + 1));
    EXPECT_EQ(sinceOf(got[i].target), want[i]);
  }
}

// Polls 1 to 3 fail, and each failure prints its error line and then a heartbeat. Polls 4 to 15
// are twelve successes, which bring one heartbeat. Poll 16 is a 404 with an empty body, reported
// by its status text and again followed by a heartbeat. Poll 17 succeeds and poll 18 stops watch.
TEST(Watch, FailedPollsGetTheErrorLineAndAHeartbeatUntilTwelveSucceed) {
  std::vector<e2e::Received> got;
  Result r = watchPolls(
      [](int n) {
        if (n <= 3) return Reply{500, R"({"error":"boom"})"};
        if (n <= 15) return Reply{200, R"({"messages":[]})"};
        if (n == 16) return Reply{404, ""};
        if (n == 17) return Reply{200, R"({"messages":[]})"};
        return Stop;
      },
      {"--interval", "0s", "--since", "1"}, &got);
  EXPECT_EQ(r.signal, SIGTERM);
  const std::string boom = "× boom（0s 后重试）\n· 还在等（T）\n";
  EXPECT_EQ(masked(r.err), "watch 起来了：@mybot，每 0s 问一次，收到消息就执行：kill -TERM $PPID\n" + boom +
                               boom + boom + "· 还在等（T）\n" +
                               "× 404 Not Found（0s 后重试）\n· 还在等（T）\n");
  EXPECT_EQ(got.size(), 18u);
}

// Poll 2 fails, and polls 1 and 3 to 13 make twelve successes; --quiet removes the start line and
// every heartbeat and leaves only the error line.
TEST(Watch, QuietLeavesOnlyErrorLines) {
  Result r = watchPolls(
      [](int n) {
        if (n == 2) return Reply{500, R"({"error":"boom"})"};
        if (n < 14) return Reply{200, R"({"messages":[]})"};
        return Stop;
      },
      {"--quiet", "--interval", "0s"});
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.err, "× boom（0s 后重试）\n");
}

// Only the prefix and the retry tail of the error line are checked; the text between them comes
// from the failed connection.
TEST(Watch, UnreachableServer) {
  e2e::Sandbox sb;
  std::string url = e2e::closedUrl();
  logIn(sb, url);
  const std::string prefix = "× 连不上服务器（" + url + "）：";
  Result once = sb.bot({"watch", "--once"});
  EXPECT_EQ(once.out, "");
  EXPECT_EQ(once.status, 1);  // cron and a timer see the outage
  std::string start = "watch 起来了：@mybot，每 5s 问一次\n";
  ASSERT_EQ(once.err.rfind(start, 0), 0u) << once.err;
  std::string line = once.err.substr(start.size());
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  const std::string tail = "（5s 后重试）\n";
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line, no heartbeat after a single poll

  // Without once, every failed poll is followed by a heartbeat; killed at the time limit.
  e2e::Run run{{"watch", "--interval", "50ms", "--since", "0"}};
  // At a 50ms interval, 1.5 s gives room for several failed polls before the harness kills watch.
  run.timeout = std::chrono::milliseconds(1500);
  Result r = sb.bot(run);
  EXPECT_TRUE(r.timedOut);
  std::string err = masked(r.err);
  const std::string start50 = "watch 起来了：@mybot，每 50ms 问一次\n";
  ASSERT_EQ(err.rfind(start50, 0), 0u) << err;
  std::size_t pos = start50.size();
  int pairs = 0;
  // Walks the lines after the start line in pairs: each error line must be followed by a
  // heartbeat, and a final unpaired line is tolerated.
  for (;;) {
    std::size_t end = err.find('\n', pos);
    if (end == std::string::npos) break;
    std::string l = err.substr(pos, end + 1 - pos);
    EXPECT_EQ(l.rfind(prefix, 0), 0u) << l;
    std::size_t next = err.find('\n', end + 1);
    if (next == std::string::npos) break;  // killed between the two lines
    EXPECT_EQ(err.substr(end + 1, next - end), "· 还在等（T）\n");
    ++pairs;
    pos = next + 1;
  }
  EXPECT_GE(pairs, 2);
}

TEST(Watch, HeartbeatShowsTheLocalTime) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  logIn(sb, srv.url());
  // A POSIX TZ value for UTC+8, where the sign is inverted; the expected times below add the same
  // 8 hours.
  sb.env()["TZ"] = "CST-8";
  srv.on("GET", "/api/bot/inbox", Reply{500, R"({"error":"x"})"});
  // A 10s interval still yields one heartbeat, right after the first failed poll, well inside the
  // 1.5 s run.
  e2e::Run run{{"watch", "--interval", "10s", "--since", "0"}};
  run.timeout = std::chrono::milliseconds(1500);
  std::time_t before = std::time(nullptr);
  Result r = sb.bot(run);
  std::time_t after = std::time(nullptr);
  std::smatch m;
  static const std::regex beat("· 还在等（([0-9][0-9]:[0-9][0-9]:[0-9][0-9])）\n");
  ASSERT_TRUE(std::regex_search(r.err, m, beat)) << r.err;
  std::vector<std::string> allowed;
  // Any second between the readings taken around the run is accepted, formatted as HH:MM:SS in UTC
  // after the 8 hour shift.
  for (std::time_t t = before; t <= after; ++t) {
    std::time_t shifted = t + 8 * 3600;
    std::tm tm{};
    ASSERT_NE(gmtime_r(&shifted, &tm), nullptr);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    allowed.push_back(buf);
  }
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), m[1].str()), allowed.end()) << m[1].str();
}

TEST(Watch, EndsWhenItsReaderGoesAway) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  logIn(sb, srv.url());
  srv.on("GET", "/api/bot/inbox", Reply{200, MessageBody});
  e2e::Run run{{"watch", "--interval", "0s", "--since", "0", "--quiet"}};
  // At interval 0s every poll returns the same messages, so watch keeps writing after the harness
  // closes stdout and meets the closed pipe.
  run.stdoutClosedAfterFirstLine = true;
  run.timeout = std::chrono::milliseconds(10000);
  Result r = sb.bot(run);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.out.rfind(FirstLine, 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");

  // The same through a shell pipeline into head -1; the watch status is that of a filter ended by SIGPIPE.
  e2e::Run pipe{
      {"-c",
       R"({ "$QUILBO_BOT_BIN" watch --interval 0s --since 0 --quiet; echo "watch: $?" >&2; } | head -1)"}};
  pipe.env["QUILBO_BOT_BIN"] = e2e::botBin();
  pipe.timeout = std::chrono::milliseconds(10000);
  Result h = sb.exec("/bin/sh", pipe);
  EXPECT_FALSE(h.timedOut);
  EXPECT_EQ(h.out, FirstLine);
  // 141 is the shell's 128 plus SIGPIPE's number; the pipeline's own status is that of head, which
  // is 0.
  EXPECT_EQ(h.err, "watch: 141\n");
  EXPECT_EQ(h.status, 0);
}

// Between polls watch also watches its standard output: a reader that goes away while watch waits
// a whole minute ends it then, as a write into the closed pipe would, and no further poll fetches
// messages for nobody. With SIGPIPE ignored, the end is the write error's line and status 1, also
// when the write itself meets the closed pipe.
TEST(Watch, EndsBeforeTheNextPollWhenItsReaderGoesAway) {
  struct Case {
    const char* name;
    const char* shell;  // run by sh -c with the client as $0
    const char* interval;
    int signal, status;
    std::string err;
    bool onePoll;
  };
  // A one-minute interval means the reader leaves while watch waits, so only one poll happens.
  // trap '' PIPE leaves SIGPIPE ignored across exec, so watch reports the write error with status
  // 1 instead of dying. At 0s the end may come from a write or from the wait, so the poll count is
  // not checked.
  const Case cases[] = {
      {"while waiting", R"(exec "$0" "$@")", "1m", SIGPIPE, -1, "", true},
      {"while waiting, SIGPIPE ignored", R"(trap '' PIPE; exec "$0" "$@")", "1m", 0, 1,
       "✗ 写不出结果：Broken pipe\n", true},
      {"writing or waiting, SIGPIPE ignored", R"(trap '' PIPE; exec "$0" "$@")", "0s", 0, 1,
       "✗ 写不出结果：Broken pipe\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    logIn(sb, srv.url());
    // The first reply yields FirstLine; the second is what a later poll would get.
    srv.sequence("GET", "/api/bot/inbox",
                 {Reply{200, MessageBody}, Reply{200, R"({"messages":[],"now":1764300200})"}});
    e2e::Run run{
        {"-c", c.shell, e2e::botBin(), "watch", "--interval", c.interval, "--since", "0", "--quiet"}};
    run.stdoutClosedAfterFirstLine = true;
    run.timeout = std::chrono::milliseconds(10000);
    Result r = sb.exec("/bin/sh", run);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, FirstLine);
    EXPECT_EQ(r.err, c.err);
    if (c.onePoll) {
      EXPECT_EQ(srv.requestsTo("/api/bot/inbox").size(), 1u);
    }
  }
}

// With stdout redirected to a file there is no reader to lose, so watch keeps polling; the hook
// reads the message on its stdin and only kills on stop, which makes three polls.
TEST(Watch, IntoAFileItPollsOnAsBefore) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  logIn(sb, srv.url());
  srv.sequence(
      "GET", "/api/bot/inbox",
      {Reply{200, R"({"messages":[{"id":"m1"}],"now":5})"}, Reply{200, R"({"messages":[],"now":6})"}, Stop});
  std::string lines = sb.dir() + "/lines";
  e2e::Run run{{"-c", R"(exec "$0" "$@" >"$LINES")", e2e::botBin(), "watch", "--interval", "0s", "--since",
                "0", "--quiet", "--hook", "if grep -q stop; then kill -TERM $PPID; fi"}};
  run.env["LINES"] = lines;
  run.timeout = std::chrono::milliseconds(10000);
  Result r = sb.exec("/bin/sh", run);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sb.read(lines), std::string("{\"id\":\"m1\"}\n") + StopMessage + "\n");
  EXPECT_EQ(srv.requestsTo("/api/bot/inbox").size(), 3u);
}

// Whether the hook's shell pid waits for its sleep: a signal that came before it did might be
// taken by the shell as handled by the command that had just ended, and the shell would go on.
bool hookSleeps(int pid) {
  if (pid <= 0) return false;
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  std::ifstream kids(task);
  for (std::string kid; kids >> kid;) {
    std::ifstream comm("/proc/" + kid + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "sleep") return true;
  }
  return false;
}

// Poll cases use a listener that accepts connections and never answers, so watch is held inside a
// poll. Hook cases use srv, whose messages start the hook on the first poll. Each case must end
// within 4 s of the signal, shorter than the hook's 10 s sleep.
TEST(Watch, SignalsEndItPromptly) {
  e2e::ScriptServer srv;
  srv.on("GET", "/api/bot/inbox", Reply{200, MessageBody});
  support::Listener mute;  // connections succeed and then hear nothing
  struct Case {
    const char* name;
    bool duringHook;
    bool group;  // to the whole process group, as a terminal does
    int signal;
  };
  const Case cases[] = {
      {"SIGTERM during a poll", false, false, SIGTERM},
      {"SIGINT during a poll", false, false, SIGINT},
      {"SIGTERM during a hook", true, false, SIGTERM},
      {"Ctrl-C during a hook", true, true, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    logIn(sb, c.duringHook ? srv.url() : mute.url());
    const std::string pidFile = sb.dir() + "/watch.pid", hookPid = sb.dir() + "/hook.pid";
    // The shell writes its own pid and then execs watch, so the pid in the file is watch's.
    std::string script = "echo $$ > '" + pidFile + "'; exec \"$QUILBO_BOT_BIN\" watch --quiet --since 0";
    // The hook writes its shell's pid, then sleeps; "survived" on stderr would mean the hook went
    // on after the signal.
    if (c.duringHook) script += " --hook 'echo $$ > " + hookPid + "; sleep 10; echo survived >&2'";
    e2e::Run run{{"-c", script}};
    run.env["QUILBO_BOT_BIN"] = e2e::botBin();
    run.timeout = std::chrono::milliseconds(8000);
    Result r;
    // sb.exec blocks until watch ends, so it runs on its own thread while this thread waits for
    // the moment and sends the signal.
    std::thread watching([&] { r = sb.exec("/bin/sh", run); });
    // The signal comes once the poll has reached the mute server, or the hook runs.
    auto end = std::chrono::steady_clock::now() + support::scaled(std::chrono::milliseconds(5000));
    auto happened = [&] {
      // Poll cases are ready once a connection is counted in the mute listener's accept queue.
      return c.duringHook ? hookSleeps(sb.exists(hookPid) ? std::atoi(sb.read(hookPid).c_str()) : 0)
                          : e2e::raw::acceptQueue(mute.port()) > 0;
    };
    while (!happened() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Checked once more after the loop, so a wait that ends on the deadline still counts if the
    // condition held at the last moment.
    const bool reached = happened();
    EXPECT_TRUE(reached) << (c.duringHook ? "the hook never ran" : "watch never polled");
    const int pid = sb.exists(pidFile) ? std::atoi(sb.read(pidFile).c_str()) : 0;
    auto t0 = std::chrono::steady_clock::now();
    // Without a signal, watch runs until the 8 s timeout, and the timedOut and signal expectations
    // fail.
    if (reached && pid > 0) {
      EXPECT_EQ(::kill(c.group ? -pid : pid, c.signal), 0);
    }
    watching.join();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    EXPECT_EQ(r.err.find("survived"), std::string::npos);
    // This case's connection leaves the queue before the next case looks at it.
    while (mute.connected()) {
    }
  }
}

// The contents of the message lines in s, in order.
}  // namespace
