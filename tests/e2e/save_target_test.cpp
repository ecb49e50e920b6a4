// What a save lands on, as a user meets it: a FIFO, a device, a folder or a socket at the path is
// never replaced, and a way through a link planted in a shared folder, or through a folder anyone
// may write, is refused, for the configuration and for watch's cursor.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "e2e/command_case.h"
#include "e2e/harness.h"
#include "support/scratch.h"

namespace {

using e2e::ok;
using e2e::Result;

// A uid and gid that no account on the machine has: the other user.
constexpr uid_t Stranger = 54321;

// Something that is not a regular file, put at a path; why it cannot be, or "" when it is.
struct Thing {
  const char* name;
  std::function<std::string(const std::string& path)> make;
};

using support::makeSocket;

const Thing Things[] = {
    {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0 ? "" : "mkfifo failed"; }},
    // /dev/null's own device, made in the sandbox so that a fault cannot reach the real one.
    {"the device of /dev/null",
     [](const std::string& p) {
       return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? "" : "mknod needs root (CAP_MKNOD)";
     }},
    {"a folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0 ? "" : "mkdir failed"; }},
    {"a socket", makeSocket},
};

// The kind and device of what is at path, which a refused save must leave as they were.
std::string kindOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  return std::to_string(st.st_mode & S_IFMT) + " " + std::to_string(st.st_rdev) + " " +
         std::to_string(st.st_ino);
}

TEST(SaveTarget, WhatIsNotARegularFileIsNeverReplaced) {
  const std::string why = "：不是普通文件，不替换它";
  for (const Thing& t : Things) {
    SCOPED_TRACE(t.name);
    struct Command {
      std::vector<std::string> args;
      std::string err;  // before the path
    };
    e2e::ScriptServer srv;
    srv.on("POST", "/api/login", ok(R"({"token":"t","user":{"username":"mybot","nickname":"N"}})"));
    for (const Command& c : {Command{{"config", "--server", srv.url()}, "✗ "},
                             Command{{"login", "--user", "mybot", "--pass", "pw", "--server", srv.url()},
                                     "✗ 登录成功但配置存不下来："}}) {
      SCOPED_TRACE(c.args[0]);
      e2e::Sandbox sb;
      const std::string path = sb.dir() + "/config.json";
      std::string cannot = t.make(path);
      if (!cannot.empty()) {
        std::printf("[ SKIPPED  ] %s: %s\n", t.name, cannot.c_str());
        break;
      }
      std::string before = kindOf(path);
      e2e::Run run{c.args};
      run.env["QUILBO_BOT_CONFIG"] = path;
      Result r = sb.bot(run);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err + path + why + "\n");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(kindOf(path), before);
    }
  }
}

TEST(SaveTarget, ACursorThatIsNotARegularFileCostsOneLineAndWatchGoesOn) {
  for (const Thing& t : Things) {
    SCOPED_TRACE(t.name);
    e2e::Sandbox sb;
    e2e::ScriptServer srv;
    e2e::logIn(sb, srv.url());
    srv.on("GET", "/api/bot/inbox", ok(R"({"messages":[{"id":"m_1"}],"now":150})"));
    const std::string cursor = sb.dir() + "/cursor";
    std::string cannot = t.make(cursor);
    if (!cannot.empty()) {
      std::printf("[ SKIPPED  ] %s: %s\n", t.name, cannot.c_str());
      continue;
    }
    std::string before = kindOf(cursor);
    e2e::Run run{{"watch", "--once", "--quiet", "--since", "0"}};
    run.env["QUILBO_BOT_CURSOR"] = cursor;
    Result r = sb.bot(run);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"id\":\"m_1\"}\n");
    // Reading it is as reading nothing, as before; the save is refused in a line of its own.
    EXPECT_EQ(r.err, "× 游标读不出来，当作没有：" + cursor + ": not a regular file\n× 游标存不下来：" +
                         cursor + "：不是普通文件，不替换它\n");
    EXPECT_EQ(kindOf(cursor), before);
  }
}

// dir/victim holds the user's other configuration and cursor; dir/shared is the shared folder.
struct SharedFolder {
  e2e::Sandbox sb;
  e2e::ScriptServer srv;
  std::string victim = sb.dir() + "/victim";
  std::string shared = sb.dir() + "/shared";
  std::string victimConfig = e2e::configFor("http://127.0.0.1:9", true);
  explicit SharedFolder(mode_t mode) {
    e2e::logIn(sb, srv.url());
    EXPECT_EQ(::mkdir(victim.c_str(), 0700), 0);
    sb.write(victim + "/config.json", victimConfig);
    sb.write(victim + "/cursor", "100\n");
    EXPECT_EQ(::mkdir(shared.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(shared.c_str(), mode), 0);
  }
};

TEST(SaveTarget, APlantedFolderLinkIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link another user's";
  // /tmp/qbdir -> the victim's folder, planted by another user in a sticky world-writable folder.
  for (bool cursor : {false, true}) {
    SCOPED_TRACE(cursor ? "the cursor" : "the configuration");
    SharedFolder f(01777);
    const std::string link = f.shared + "/qbdir";
    ASSERT_EQ(::symlink(f.victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), Stranger, Stranger), 0);
    f.srv.on("POST", "/api/login", ok(R"({"token":"t2","user":{"username":"mybot","nickname":"N"}})"));
    e2e::Run run{{"login", "--user", "mybot", "--pass", "pw", "--server", f.srv.url()}};
    std::string err = "✗ 配置文件不安全（不是你的，或别人能写）：" + link + "/config.json\n";
    if (cursor) {
      run = e2e::Run{{"watch", "--once", "--quiet"}};
      run.env["QUILBO_BOT_CURSOR"] = link + "/cursor";
      err = "✗ 游标文件不安全（不是你的，或别人能写）：" + link + "/cursor\n";
    } else {
      run.env["QUILBO_BOT_CONFIG"] = link + "/config.json";
    }
    Result r = f.sb.bot(run);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(f.srv.requests().empty());
    EXPECT_EQ(f.sb.read(f.victim + "/config.json"), f.victimConfig);
    EXPECT_EQ(f.sb.read(f.victim + "/cursor"), "100\n");
  }
}

TEST(SaveTarget, NothingIsBelievedOrMadeInAFolderAnyoneMayWrite) {
  const std::string why = "：在谁都能写的文件夹里（没有粘滞位），不往那里写";
  {
    SCOPED_TRACE("a configuration of ours in it");
    SharedFolder f(0777);
    const std::string path = f.shared + "/config.json";
    f.sb.write(path, e2e::configFor(f.srv.url(), true));
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    e2e::Run run{{"whoami"}};
    run.env["QUILBO_BOT_CONFIG"] = path;
    Result r = f.sb.bot(run);
    EXPECT_EQ(r.err, "✗ 配置文件不安全（不是你的，或别人能写）：" + path + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(f.srv.requests().empty());
  }
  {
    SCOPED_TRACE("a configuration to be made in it");
    SharedFolder f(0777);
    const std::string path = f.shared + "/quilbo/config.json";
    e2e::Run run{{"config", "--server", f.srv.url()}};
    run.env["QUILBO_BOT_CONFIG"] = path;
    Result r = f.sb.bot(run);
    EXPECT_EQ(r.err, "✗ " + f.shared + "/quilbo" + why + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(f.sb.exists(f.shared + "/quilbo"));
  }
  {
    SCOPED_TRACE("a cursor to be made in it");
    SharedFolder f(0777);
    f.srv.on("GET", "/api/bot/inbox", ok(R"({"messages":[],"now":150})"));
    const std::string cursor = f.shared + "/cursor";
    e2e::Run run{{"watch", "--once", "--quiet", "--since", "0"}};
    run.env["QUILBO_BOT_CURSOR"] = cursor;
    Result r = f.sb.bot(run);
    EXPECT_EQ(r.err, "× 游标存不下来：" + cursor + why + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(f.sb.exists(cursor));
  }
}

}  // namespace
