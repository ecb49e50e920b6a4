// watch with QUILBO_BOT_CURSOR: resuming across runs, kills and restarts, against quilbo-server,
// and the file's failure cases against the scriptable server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/command_case.h"
#include "e2e/harness.h"
#include "json/json.h"
#include "support/bounds.h"

namespace {

using e2e::ok;
using e2e::Result;

using namespace std::chrono_literals;

// Two bots on a fresh quilbo-server: watcher01 watches with a cursor file, sender01 talks to it.
class CursorWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(server.port(), 0);
    ASSERT_EQ(
        as(watcherCfg, {"register", "--server", server.url(), "--user", "watcher01", "--pass", "fabled482"})
            .status,
        0);
    ASSERT_EQ(
        as(senderCfg, {"register", "--server", server.url(), "--user", "sender01", "--pass", "fabled482"})
            .status,
        0);
    ASSERT_EQ(as(senderCfg, {"add", "watcher01"}).status, 0);
  }

  Result as(const std::string& cfg, std::vector<std::string> args,
            std::map<std::string, std::string> env = {}) {
    e2e::Run run{std::move(args)};
    run.env = std::move(env);
    run.env["QUILBO_BOT_CONFIG"] = cfg;
    run.timeout = 20s;
    return sb.bot(run);
  }
  void send(const std::string& text) { ASSERT_EQ(as(senderCfg, {"say", "watcher01", text}).status, 0); }
  // Sends text and returns the id the service gave it.
  std::string sendForId(const std::string& text) {
    Result said = as(senderCfg, {"say", "--json", "watcher01", text});
    json::Value v;
    std::string err;
    EXPECT_TRUE(json::parseJSON(said.out, &v, &err)) << said.out << said.err;
    return json::str(json::member(json::member(v, "message"), "id"));
  }
  // The id cursor on the cursor file's second line: the last message watch handed on and stored past.
  std::string storedNext() {
    std::string stored = sb.exists(cursorPath) ? sb.read(cursorPath) : "";
    std::size_t nl = stored.find('\n');
    if (nl == std::string::npos) return "";
    std::size_t end = stored.find('\n', nl + 1);
    return end == std::string::npos ? "" : stored.substr(nl + 1, end - nl - 1);
  }
  // A message stamped with the current second is answered from the next second on.
  static void nextSecond() {
    std::time_t now = std::time(nullptr);
    while (std::time(nullptr) <= now) std::this_thread::sleep_for(20ms);
  }
  Result once() {
    return as(watcherCfg, {"watch", "--once", "--quiet"}, {{"QUILBO_BOT_CURSOR", cursorPath}});
  }

  // Starts watch in the background through a shell that leaves its pid in a file, and waits for its
  // first poll's answer: what is sent from then on comes after where it starts.
  void startWatch(const std::string& hook) {
    const std::size_t polled = server.answered("GET /api/bot/inbox");
    std::string cmd = "echo $$ > '" + pidFile + "'; exec \"$0\" watch --quiet --interval 100ms";
    if (!hook.empty()) cmd += " --hook '" + hook + "'";
    background = std::thread([this, cmd] {
      e2e::Run run{{"-c", cmd, e2e::botBin()}};
      run.env = {{"QUILBO_BOT_CONFIG", watcherCfg}, {"QUILBO_BOT_CURSOR", cursorPath}};
      run.timeout = 30s;
      watched = sb.exec("/bin/sh", run);
    });
    ASSERT_TRUE(waitFor([&] { return pidOf() > 0; })) << "watch never started";
    ASSERT_TRUE(server.waitForAnswered("GET /api/bot/inbox", polled + 1)) << "watch never polled";
  }
  int pidOf() {
    if (!sb.exists(pidFile)) return -1;
    std::string s = sb.read(pidFile);
    return s.empty() ? -1 : std::stoi(s);
  }
  // SIGKILL, as a crash or an OOM kill would end it.
  void killWatch() {
    int pid = pidOf();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    background.join();
    std::filesystem::remove(pidFile);
  }
  // Waits until cond holds, at most the scaled bound; whether it did.
  static bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = 6000ms) {
    for (auto end = std::chrono::steady_clock::now() + support::scaled(bound);;) {
      if (cond()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  void TearDown() override {
    if (background.joinable()) {
      int pid = pidOf();
      if (pid > 0) ::kill(pid, SIGKILL);
      background.join();
    }
  }

  e2e::Sandbox sb;
  e2e::QuilboServer server{sb.dir()};
  std::string watcherCfg = sb.dir() + "/watcher.json";
  std::string senderCfg = sb.dir() + "/sender.json";
  std::string cursorPath = sb.dir() + "/state/cursor";
  std::string pidFile = sb.dir() + "/watch.pid";
  std::thread background;
  Result watched;
};

TEST_F(CursorWalk, OnceRunsHandOnEveryMessageOnce) {
  std::string all;
  Result first = once();
  ASSERT_EQ(first.status, 0) << first.err;
  all += first.out;
  std::string stored = sb.read(cursorPath);
  EXPECT_TRUE(!stored.empty() && stored.back() == '\n') << stored;
  send("one");
  nextSecond();
  all += once().out;
  send("two");
  send("three");
  all += once().out;  // may come before or after the second turns: nothing is lost either way
  nextSecond();
  all += once().out;
  all += once().out;
  EXPECT_EQ(e2e::messageContents(all), (std::vector<std::string>{"one", "two", "three"}));
  struct stat st {};
  ASSERT_EQ(::stat(cursorPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((sb.dir() + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CursorWalk, KilledWhileIdleItResumesWithWhatCameMeanwhile) {
  startWatch("");
  const std::string before = sendForId("before");
  // Handed on and stored past; watch then waits for more, idle.
  ASSERT_TRUE(waitFor([&] { return storedNext() == before; })) << sb.read(cursorPath);
  killWatch();
  std::string firstRun = watched.out;
  send("while-down-1");
  const std::string last = sendForId("while-down-2");
  startWatch("");
  // The messages of the downtime come in the first poll, and the file moves past them.
  ASSERT_TRUE(waitFor([&] { return storedNext() == last; })) << sb.read(cursorPath);
  killWatch();
  std::vector<std::string> got = e2e::messageContents(firstRun + watched.out);
  EXPECT_EQ(got, (std::vector<std::string>{"before", "while-down-1", "while-down-2"}));
}

// quilbo-server offers its id cursor, so watch waits on the server and the file keeps the id on
// its second line: killed during a wait, a restart goes on after the last message handed on, and
// the messages of the current second come at once.
TEST_F(CursorWalk, KilledDuringAWaitItGoesOnAfterTheIdCursor) {
  startWatch("");
  const std::string first = sendForId("first");
  ASSERT_TRUE(waitFor([&] { return storedNext() == first; }));
  killWatch();
  std::string firstRun = watched.out;
  send("down-1");
  const std::string last = sendForId("down-2");
  Result again = once();
  EXPECT_EQ(e2e::messageContents(firstRun + again.out),
            (std::vector<std::string>{"first", "down-1", "down-2"}));
  std::string stored = sb.read(cursorPath);
  EXPECT_EQ(stored.substr(stored.find('\n') + 1), last + "\n");
  EXPECT_EQ(e2e::messageContents(once().out), std::vector<std::string>{});
}

TEST_F(CursorWalk, KilledWhileItsHookRunsThatPollComesAgain) {
  // The hook hangs on the first message; the kill lands while it runs.
  std::string marker = sb.dir() + "/hook-started";
  startWatch("if [ ! -e " + marker + " ]; then touch " + marker + "; sleep 30; fi");
  send("slow");
  ASSERT_TRUE(waitFor([&] { return sb.exists(marker); }));
  int pid = pidOf();
  killWatch();
  ::kill(-pid, SIGKILL);  // the hook's sleep, if it outlived its watch
  EXPECT_EQ(e2e::messageContents(watched.out), (std::vector<std::string>{"slow"}));
  Result again = once();
  EXPECT_EQ(e2e::messageContents(again.out), (std::vector<std::string>{"slow"}));
  nextSecond();
  EXPECT_EQ(e2e::messageContents(once().out), std::vector<std::string>{});
}

TEST_F(CursorWalk, SinceWinsOverTheStoredCursorAndTheFileGoesOn) {
  send("old");
  nextSecond();
  ASSERT_EQ(once().status, 0);  // stores a cursor past "old"
  EXPECT_EQ(e2e::messageContents(once().out), std::vector<std::string>{});
  Result r =
      as(watcherCfg, {"watch", "--once", "--quiet", "--since", "0"}, {{"QUILBO_BOT_CURSOR", cursorPath}});
  EXPECT_EQ(e2e::messageContents(r.out), (std::vector<std::string>{"old"}));
  send("new");
  nextSecond();
  EXPECT_EQ(e2e::messageContents(once().out), (std::vector<std::string>{"new"}));
}

// The file's failure cases, with a scripted service.
struct CursorCase : ::testing::Test {
  void SetUp() override {
    sb.write(sb.configPath(), e2e::configFor(srv.url(), true));
    srv.on("GET", "/api/bot/threads", ok(R"({"threads":[],"now":100})"));
    srv.on("GET", "/api/bot/inbox", ok(R"({"messages":[{"id":"m_1"}],"now":150})"));
  }
  Result watchOnce(const std::string& cursor) {
    e2e::Run run{{"watch", "--once", "--quiet"}};
    run.env["QUILBO_BOT_CURSOR"] = cursor;
    run.timeout = 10s;
    return sb.bot(run);
  }
  std::vector<std::string> sinces() {
    std::vector<std::string> got;
    for (const e2e::Received& q : srv.requestsTo("/api/bot/inbox"))
      got.push_back(q.target.substr(q.target.find('=') + 1));
    return got;
  }
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
};

TEST_F(CursorCase, AFileWithoutANumberIsReportedAndReplaced) {
  const std::string path = sb.dir() + "/cursor";
  for (const char* text : {"abc\n", "", "12x\n", "1e3\n"}) {
    SCOPED_TRACE(text);
    sb.write(path, text);
    srv.clear();
    Result r = watchOnce(path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"id\":\"m_1\"}\n");
    EXPECT_EQ(r.err, "× 游标文件里不是数字，当作没有：" + path + "\n");
    EXPECT_EQ(sinces(), std::vector<std::string>{"100"});  // the service's now, as without a file
    EXPECT_EQ(sb.read(path), "150\n");
  }
}

TEST_F(CursorCase, AStoredNumberIsTheStartAndBlanksAroundItAreFine) {
  const std::string path = sb.dir() + "/cursor";
  sb.write(path, " 42 \n");
  Result r = watchOnce(" " + path + " ");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sinces(), std::vector<std::string>{"42"});
  EXPECT_TRUE(srv.requestsTo("/api/bot/threads").empty());
  EXPECT_EQ(sb.read(path), "150\n");
}

TEST_F(CursorCase, AFailedStoreIsOneLineAndWatchingGoesOn) {
  sb.write(sb.dir() + "/plain", "not a folder\n");
  const std::string path = sb.dir() + "/plain/cursor";
  Result r = watchOnce(path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"id\":\"m_1\"}\n");
  EXPECT_EQ(r.err, "× 游标存不下来：" + sb.dir() + "/plain: Not a directory\n");

  // A long watch reports each failed store and keeps polling.
  srv.clear();
  e2e::Run run{{"watch", "--quiet", "--interval", "50ms"}};
  run.env["QUILBO_BOT_CURSOR"] = path;
  run.timeout = 1500ms;
  Result longer = sb.bot(run);
  EXPECT_TRUE(longer.timedOut);
  std::size_t polls = srv.requestsTo("/api/bot/inbox").size();
  EXPECT_GE(polls, 4u);
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = longer.err.find("× 游标存不下来：", at)) != std::string::npos; ++at) ++lines;
  EXPECT_GE(lines + 1, polls);  // one line for each poll whose store failed
}

TEST_F(CursorCase, UnsetOrBlankWritesNothing) {
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(sb.dir()))
      names.insert(e.path().string());
    return names;
  };
  std::set<std::string> before = listing();
  Result unset = sb.bot({"watch", "--once", "--quiet"});
  EXPECT_EQ(unset.out, "{\"id\":\"m_1\"}\n");
  Result blank = watchOnce("  ");
  EXPECT_EQ(blank.out, "{\"id\":\"m_1\"}\n");
  EXPECT_EQ(blank.err, "");
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(sinces(), (std::vector<std::string>{"100", "100"}));
}

}  // namespace
