// Failures that must not pass as success, and inputs that must not hang or mislead: results that
// cannot be written, configuration paths that would block, text from other users that would drive
// the terminal, answers whose shape is wrong, and leftovers of interrupted saves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "e2e/command_case.h"
#include "e2e/harness.h"
#include "support/process.h"
#include "text/utf8.h"

namespace {

using e2e::CommandCase;
using e2e::ok;
using e2e::Reply;
using e2e::Result;

// Whatever non-array value "messages" holds (object, string, number, boolean), inbox --json prints
// it as null while "now" passes through. The since value 7 is sent to the server as given.
TEST(Hostile, InboxJsonShowsNullForMessagesThatAreNoArray) {
  const char* kinds[] = {R"({"a":1})", R"("x")", "5", "true"};
  for (const char* kind : kinds) {
    CommandCase c;
    c.name = kind;
    c.args = {"inbox", "--json", "--since", "7"};
    c.routes = {{"GET", "/api/bot/inbox", ok(std::string(R"({"messages":)") + kind + R"(,"now":9})")}};
    c.sent = {"GET /api/bot/inbox?since=7"};
    c.out = "{\n  \"messages\": null,\n  \"now\": 9\n}\n";
    e2e::runCase(c);
  }
}

// Runs the client with standard output on /dev/full, through a shell that redirects it.
Result intoFullDevice(e2e::Sandbox& sb, std::vector<std::string> args) {
  e2e::Run run;
  // Under sh -c, the first argument after the script is $0 and the rest are "$@", so the bot
  // binary and its arguments run with stdout on /dev/full. exec replaces the shell, so status and
  // stderr come from the bot itself.
  run.args = {"-c", "exec \"$0\" \"$@\" >/dev/full", e2e::botBin()};
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.timeout = std::chrono::milliseconds(10000);
  return sb.exec("/bin/sh", run);
}

TEST(Hostile, ResultsThatCannotBeWrittenAreAFailure) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  e2e::logIn(sb, srv.url());
  srv.on("GET", "/api/bot/inbox",
         ok(R"({"messages":[{"at":1,"from":"bob","content":"hi","id":"m_1"}],"now":5})"));
  struct Case {
    std::vector<std::string> args;
  };
  // The cases mix commands that only print fixed text (version, help, no arguments, config) with
  // ones that fetch first (both inbox forms). Each must turn the failed write into status 1 and
  // the no-space message that /dev/full gives.
  const Case cases[] = {
      {{"version"}},
      {{"help"}},
      {{}},
      {{"config"}},
      {{"inbox", "--since", "0"}},
      {{"inbox", "--json", "--since", "0"}},
  };
  for (const Case& c : cases) {
    // c.args[0] is read only when the list is not empty; the empty case gets its own label.
    SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args[0]);
    Result r = intoFullDevice(sb, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "✗ 写不出结果：No space left on device\n");
  }
}

TEST(Hostile, WatchEndsBeforeTheHookWhenItsLineCannotBeWritten) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  e2e::logIn(sb, srv.url());
  srv.on("GET", "/api/bot/inbox",
         ok(R"({"messages":[{"at":1,"from":"bob","content":"hi","id":"m_1"},{"at":2,"id":"m_2"}],"now":5})"));
  std::string marker = sb.dir() + "/hook-ran";
  // Two messages arrive, but the failed write of the first line must end the run with status 1.
  // The hook's marker file must never appear, and the inbox must be fetched exactly once.
  Result r = intoFullDevice(sb, {"watch", "--once", "--quiet", "--since", "0", "--hook", "touch " + marker});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "✗ 写不出结果：No space left on device\n");
  EXPECT_FALSE(sb.exists(marker));
  EXPECT_EQ(srv.requestsTo("/api/bot/inbox").size(), 1u);
}

TEST(Hostile, ConfigurationPathsThatAreNoRegularFileNeverBlock) {
  e2e::Sandbox sb;
  std::string fifo = sb.dir() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // /dev/zero would never end if it were read; a FIFO would wait for a writer for ever.
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    e2e::Run run;
    run.args = {"whoami"};
    run.env = {{"QUILBO_BOT_CONFIG", path}};
    // The 5-second bound turns a blocking open or an endless read into timedOut rather than a hung
    // test. Both paths must give the same not-logged-in answer.
    run.timeout = std::chrono::milliseconds(5000);
    Result r = sb.bot(run);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, e2e::NotLoggedIn);
  }
}

// A text from another user carrying an OSC title change with BEL, CR, DEL, the C1 CSI and a line
// feed, as the service sends it in JSON, and as the terminal must see it.
const std::string Nasty = R"(a\u001b]0;pwn\u0007b\rc\u007fd\u009be\nf\u0000g)";
// The same text as the JSON writers put it: DEL and the C1 controls go out as themselves.
const std::string NastyJson = std::string(R"(a\u001b]0;pwn\u0007b\rc)") +
                              "\x7f"
                              "d\xC2\x9B"
                              R"(e\nf\u0000g)";
// Shown keeps the printable parts of Nasty and replaces each other control (ESC, BEL, CR, DEL, the
// C1 CSI and NUL) with the same three-byte sequence. The line feed stays, followed by two spaces,
// so the continued text is indented.
const std::string Shown =
    "a\xEF\xBF\xBD]0;pwn\xEF\xBF\xBD"
    "b\xEF\xBF\xBD"
    "c\xEF\xBF\xBD"
    "d\xEF\xBF\xBD"
    "e\n  f\xEF\xBF\xBDg";

TEST(Hostile, ControlCharactersFromTheServiceNeverReachTheTerminal) {
  const std::string user = R"({"username":"bob)" + Nasty + R"(","nickname":"N)" + Nasty +
                           R"(","isBot":true,"id":"7","botAbout":"A)" + Nasty + R"("})";
  const std::string me = R"({"user":{"username":"bob)" + Nasty + R"(","nickname":"N)" + Nasty +
                         R"(","botAbout":"A)" + Nasty + R"(","botOwner":"O)" + Nasty + R"("}})";
  const std::string bobShown = "bob" + Shown;
  // Each case puts Nasty into every field the command shows from the service: name, nickname,
  // about, owner, last line and content. The brace order fills name, args, routes, expected
  // requests and expected stdout. padRight is applied to the already cleaned name.
  std::vector<CommandCase> cases = {
      {"whoami",
       {"whoami"},
       {{"GET", "/api/me", ok(me)}},
       {"GET /api/me"},
       "@" + bobShown + "（N" + Shown + "）\n  A" + Shown + "\n  主人：@O" + Shown +
           "\n  好友 0 个 · 服务器 SERVER\n"},
      {"find",
       {"find", "bob"},
       {{"GET", "/api/users/search", ok(R"({"users":[)" + user + "]}")}},
       {"GET /api/users/search?q=bob"},
       "@" + text::padRight(bobShown, 18) + " N" + Shown + " [机器人]\n" + e2e::spaces(20) + " A" + Shown +
           "\n\n加谁：quilbo-bot add bob\n"},
      {"friends",
       {"friends"},
       {{"GET", "/api/friends", ok(R"({"friends":[)" + user + "]}")}},
       {"GET /api/friends"},
       "@" + text::padRight(bobShown, 18) + " N" + Shown + " [机器人]\n"},
      {"threads",
       {"threads"},
       {{"GET", "/api/bot/threads",
         ok(R"({"threads":[{"peer":"bob)" + Nasty + R"(","last":"L)" + Nasty + R"(","unread":1}]})")}},
       {"GET /api/bot/threads"},
       " 1 @" + text::padRight(bobShown, 16) + " L" + Shown + "\n"},
      {"inbox",
       {"inbox", "--since", "0"},
       {{"GET", "/api/bot/inbox",
         ok(R"({"messages":[{"at":0,"from":"bob)" + Nasty + R"(","content":"C)" + Nasty +
            R"("}],"now":1})")}},
       {"GET /api/bot/inbox?since=0"},
       "[01-01 00:00] @" + bobShown + ": C" + Shown + "\n"},
  };
  for (CommandCase& c : cases) {
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    for (const e2e::Route& r : c.routes) srv.on(r.method, r.path, r.reply);
    e2e::logIn(sb, srv.url());
    // The whoami text holds the literal word SERVER, six characters long, which is swapped here
    // for the script server's URL. That URL is only known once srv exists; texts without the word
    // are left as they are.
    std::string::size_type at = c.out.find("SERVER");
    if (at != std::string::npos) c.out.replace(at, 6, srv.url());
    SCOPED_TRACE(c.name);
    Result r = sb.bot(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// The friend returned by POST carries Nasty in both names, and the confirmation must show them
// cleaned. The suggested say command uses bob, the name typed on the command line.
TEST(Hostile, AddShowsTheFriendsNamesSafely) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  e2e::logIn(sb, srv.url());
  srv.on("GET", "/api/users/search", ok(R"({"users":[{"username":"bob","id":"7"}]})"));
  srv.on("POST", "/api/friends",
         ok(R"({"friend":{"username":"bob)" + Nasty + R"(","nickname":"N)" + Nasty + R"("}})"));
  Result r = sb.bot({"add", "bob"});
  EXPECT_EQ(r.out, "✓ 加上了：@bob" + Shown + "（N" + Shown + "）\n  说句话：quilbo-bot say bob \"在吗\"\n");
  EXPECT_EQ(r.status, 0);
}

// Machine-readable output follows the opposite rule: inbox --json and watch's lines keep the text,
// escaping only what JSON requires. So DEL and the C1 CSI leave as raw bytes, as NastyJson spells
// out.
TEST(Hostile, JsonOutputKeepsTheTextAsItCame) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  e2e::logIn(sb, srv.url());
  srv.on("GET", "/api/bot/inbox", ok(R"({"messages":[{"content":")" + Nasty + R"("}],"now":1})"));
  Result json = sb.bot({"inbox", "--json", "--since", "0"});
  EXPECT_EQ(json.out, "{\n  \"messages\": [\n    {\n      \"content\": \"" + NastyJson +
                          "\"\n    }\n  ],\n  \"now\": 1\n}\n");
  Result line = sb.bot({"watch", "--once", "--quiet", "--since", "0"});
  EXPECT_EQ(line.out, "{\"content\":\"" + NastyJson + "\"}\n");
}

// Tab, CJK text, symbols and emoji must pass through the terminal cleaning untouched; only
// controls are replaced.
TEST(Hostile, PlainTextPrintsAsBefore) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  e2e::logIn(sb, srv.url());
  srv.on("GET", "/api/bot/inbox",
         ok(R"({"messages":[{"at":0,"from":"bob","content":"tab\there 中文 ✓ 😀"}],"now":1})"));
  Result r = sb.bot({"inbox", "--since", "0"});
  EXPECT_EQ(r.out, "[01-01 00:00] @bob: tab\there 中文 ✓ 😀\n");
}

// A save removes a leftover only if its name matches the configuration file's own temporary
// pattern and the file is old. Kept are a young file, one named for another file, and one whose
// suffix is longer than the others.
TEST(Hostile, SavesRemoveOldLeftoversOfTheirOwnNameOnly) {
  e2e::Sandbox sb;
  std::string dir = sb.dir() + "/config";
  sb.write(sb.configPath(), "{}\n");
  struct Leftover {
    std::string name;
    bool old;
    bool kept;
  };
  const Leftover files[] = {
      {".config.json.tmp-AbC123", true, false},
      {".config.json.tmp-young1", false, true},
      {".other.json.tmp-AbC123", true, true},
      {".config.json.tmp-toolong1", true, true},
  };
  // Old leftovers get both access and modification times set 120 seconds back; the young one keeps
  // the time it was written.
  std::time_t twoMinutesAgo = std::time(nullptr) - 120;
  for (const Leftover& f : files) {
    sb.write(dir + "/" + f.name, "{\"token\":\"live\"}\n");
    if (f.old) {
      utimbuf t{twoMinutesAgo, twoMinutesAgo};
      ASSERT_EQ(::utime((dir + "/" + f.name).c_str(), &t), 0);
    }
  }
  // Changing the configuration writes config.json, and that save is what must sweep the leftovers.
  Result r = sb.bot({"config", "--server", "http://127.0.0.1:1"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const Leftover& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(sb.exists(dir + "/" + f.name), f.kept);
  }
}

// The child's side of a pseudo-terminal as its controlling terminal and standard input, with
// standard output and standard error on pipes, so that the test can type and watch.
struct TypedLogin {
  // master is the pseudo-terminal side the test types into; out and err are the read ends of the
  // child's pipes. A value of -1 means not opened or not running, which the destructor skips.
  int master = -1, out = -1, err = -1;
  pid_t pid = -1;
  std::string slaveName;

  TypedLogin(e2e::Sandbox& sb, const std::vector<std::string>& args) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Any failure records a test failure and returns with pid still -1. Callers catch this with
    // ASSERT_GT on pid.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname(master) == nullptr) {
      ADD_FAILURE() << "pseudo-terminal: " << std::strerror(errno);
      return;
    }
    slaveName = ::ptsname(master);
    int outP[2], errP[2];
    if (::pipe2(outP, O_CLOEXEC) != 0 || ::pipe2(errP, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    // argv and envp are built before fork because the child only runs async-signal-safe calls. The
    // pointers into envS and argS stay valid in the child's copy of memory until execve.
    std::vector<std::string> envS;
    for (const auto& [k, v] : sb.env()) envS.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (std::string& e : envS) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = e2e::botBin();
    std::vector<std::string> argS{bin};
    argS.insert(argS.end(), args.begin(), args.end());
    for (std::string& a : argS) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::setsid();
      int slave = ::open(slaveName.c_str(), O_RDWR);  // the first terminal opened becomes ours
      if (slave < 0 || ::dup2(slave, 0) < 0 || ::dup2(outP[1], 1) < 0 || ::dup2(errP[1], 2) < 0) ::_exit(127);
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(outP[1]);
    ::close(errP[1]);
    out = outP[0];
    err = errP[0];
  }
  ~TypedLogin() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      static_cast<void>(e2e_wait(std::chrono::milliseconds(2000)));
    }
    for (int fd : {master, out, err}) {
      if (fd >= 0) ::close(fd);
    }
  }
  TypedLogin(const TypedLogin&) = delete;
  TypedLogin& operator=(const TypedLogin&) = delete;

  // Reads fd until it holds want or the bound passes; what was read.
  static std::string readUntil(int fd, const std::string& want, std::chrono::milliseconds bound) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + bound;
    // Ends on a match, at the deadline, or on end of file or a read error. Polling 50 ms at a time
    // keeps the deadline checked. The result may run past want.
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Whatever is readable on the master side now: the terminal's echo.
  std::string echoed() {
    std::string got;
    for (;;) {
      pollfd p{master, POLLIN, 0};
      // Reading stops after 200 ms with nothing to read.
      if (::poll(&p, 1, 200) <= 0) return got;
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The terminal's local modes as the child's side sees them.
  tcflag_t localModes() const {
    termios t{};
    // O_NOCTTY keeps the test process from taking the terminal as its own. When the attributes
    // cannot be read, t stays zeroed and 0 is returned, after a recorded failure.
    int fd = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || ::tcgetattr(fd, &t) != 0) ADD_FAILURE() << "tcgetattr: " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return t.c_lflag;
  }
  // The child's wait status, or -1 when it has not ended within the bound.
  int e2e_wait(std::chrono::milliseconds bound) {
    // A negative result means the child is still running. On success pid becomes -1, so the
    // destructor neither kills nor waits again.
    int st = support::waitBounded(pid, bound);
    if (st < 0) return -1;
    pid = -1;
    return st;
  }
};

TEST(Hostile, PasswordTypedOnATerminalIsNotEchoed) {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  srv.on("POST", "/api/login", ok(R"({"token":"t1","user":{"username":"mybot","nickname":"小助手"}})"));
  TypedLogin t(sb, {"login", "--user", "mybot", "--pass", "-", "--server", srv.url()});
  ASSERT_GT(t.pid, 0);
  std::string prompt = TypedLogin::readUntil(t.err, "密码：", std::chrono::milliseconds(5000));
  ASSERT_EQ(prompt, "密码：");
  // While the prompt is shown, the ECHO bit must be clear on the terminal.
  EXPECT_EQ(t.localModes() & ECHO, 0u);
  // Eight bytes: the seven of s3cret! and the newline that ends the line in canonical mode.
  ASSERT_EQ(::write(t.master, "s3cret!\n", 8), 8);
  int st = t.e2e_wait(std::chrono::milliseconds(10000));
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // After exit, nothing the master can read contains the password, echo is back on, and the
  // success line goes to stdout.
  EXPECT_EQ(t.echoed().find("s3cret"), std::string::npos);
  EXPECT_NE(t.localModes() & ECHO, 0u);
  EXPECT_EQ(TypedLogin::readUntil(t.out, "\n", std::chrono::milliseconds(2000)),
            "✓ 登录了：@mybot（小助手）\n");
  std::vector<e2e::Received> got = srv.requestsTo("/api/login");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, R"({"password":"s3cret!","username":"mybot"})");
}

TEST(Hostile, CtrlCAtThePasswordPromptRestoresTheTerminal) {
  e2e::Sandbox sb;
  TypedLogin t(sb, {"login", "--user", "mybot", "--pass", "-", "--server", "http://127.0.0.1:1"});
  ASSERT_GT(t.pid, 0);
  ASSERT_EQ(TypedLogin::readUntil(t.err, "密码：", std::chrono::milliseconds(5000)), "密码：");
  EXPECT_EQ(t.localModes() & ECHO, 0u);
  // With ISIG on, the line discipline turns this byte into SIGINT for the child. The bot must die
  // of that signal, restore echo first, and leave no configuration behind.
  ASSERT_EQ(::write(t.master, "\x03", 1), 1);  // the terminal's interrupt character
  int st = t.e2e_wait(std::chrono::milliseconds(5000));
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), SIGINT);
  EXPECT_NE(t.localModes() & ECHO, 0u);
  EXPECT_FALSE(sb.exists(sb.configPath()));
}

}  // namespace
