/*
 * Tests how the bot's configuration record is decoded from JSON over a base record, encoded to
 * exact bytes, located through environment variables, loaded with a precedence between file,
 * environment and default, and saved. Every case points QUILBO_BOT_CONFIG at a path inside a fresh
 * TempDir under a ScopedEnv, so loads and saves touch only that folder. Save cases check modes,
 * created folders, symbolic links, and that a failed save leaves the old bytes and no stray file
 * behind. Cases that need a reader without root's rights run in a forked child through
 * asUnprivileged.
 */
#include "config/cfg.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using config::cfg;
using support::ScopedEnv;

using support::slurp;
using support::TempDir;

// Writes the file 0644 whatever the umask: a group-writable file would not be believed.
void spit(const std::string& path, const std::string& content) { support::spit(path, content, 0644); }

// Permission bits of path itself, including the setuid, setgid and sticky bits; lstat is used, so
// a link's own bits are returned, not its target's. A path that cannot be examined gives 0, which
// fails any mode comparison instead of stopping the test.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names are sorted so that comparing them with an expected list does not depend on the order the
// folder is read in. The error_code overload does not throw, so a missing folder gives an empty
// list. Tests use this to show that no temporary file was left next to the configuration.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The user the permission cases run as when the tests run as root: root reads and writes anything.
constexpr uid_t Unprivileged = 65534;

// Makes path belong to the user the permission cases run as; false when that fails.
bool handOver(const std::string& path) {
  // Without root nothing is changed: the files already belong to the user running the test. As
  // root, the chown lets the unprivileged child pass the ownership check and meet only the failure
  // under test.
  return ::geteuid() != 0 || ::chown(path.c_str(), Unprivileged, Unprivileged) == 0;
}

// Runs check in a forked child that, when we are root, first becomes the unprivileged user
// (supplementary groups dropped, then the group, then the user, each checked); the child's
// failures reach this test through its exit status.
void asUnprivileged(const std::function<void()>& check) {
  // Buffered output is flushed before forking; otherwise the child would inherit the same
  // unwritten bytes and print them a second time.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) {
    // Supplementary groups and the group are dropped while still root, because after setuid the
    // process may no longer change them. Each failing step exits with its own code, 10 to 12,
    // which the parent's message decodes.
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0) ::_exit(10);
      if (::setgid(Unprivileged) != 0) ::_exit(11);
      if (::setuid(Unprivileged) != 0) ::_exit(12);
      // A non-root user that can still become uid 0 kept root in its saved uid, so the check would
      // not really run unprivileged; that is exit code 13.
      if (::setuid(0) == 0) ::_exit(13);  // the drop must be for good
    }
    // Failures inside check are recorded in the child's copy of the gtest state and reach the
    // parent only as exit status 1. Output is flushed first because _exit does not flush stdio,
    // and _exit also skips the atexit handlers and static destructors the child inherited.
    check();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  // A child still running after 10 s is killed and then reaped with a further bounded wait, so the
  // test reports a hang instead of blocking.
  int st = support::waitBounded(pid, std::chrono::milliseconds(10000));
  if (st == support::kStillRunning) {
    ::kill(pid, SIGKILL);
    st = support::waitBounded(pid, std::chrono::milliseconds(5000));
    ADD_FAILURE() << "the unprivileged check did not end within 10 s";
    return;
  }
  // A negative status is a failed wait; a child ended by a signal has no exit code to read, so
  // that case is reported before WEXITSTATUS is looked at.
  ASSERT_GE(st, 0) << "waitpid: " << std::strerror(errno);
  ASSERT_TRUE(WIFEXITED(st)) << "the unprivileged check ended by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 0) << "10-13: dropping to uid/gid 65534 failed; 1: the check failed (above)";
}

// Builds a record from its five fields in one expression, so cases can be written as table rows.
cfg record(std::string server, std::string token, std::string user, std::string nick, bool isBot) {
  cfg c;
  c.Server = std::move(server);
  c.Token = std::move(token);
  c.User = std::move(user);
  c.Nick = std::move(nick);
  c.IsBot = isBot;
  return c;
}

// Compares the five fields one by one, so a failure names the field that differs.
void expectRecord(const cfg& got, const cfg& want) {
  EXPECT_EQ(got.Server, want.Server);
  EXPECT_EQ(got.Token, want.Token);
  EXPECT_EQ(got.User, want.User);
  EXPECT_EQ(got.Nick, want.Nick);
  EXPECT_EQ(got.IsBot, want.IsBot);
}

// The record loadCfg gives, which must load without an error.
cfg loaded() {
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value; a failed load still returns whatever loadCfg left in c.
  cfg c;
  std::string err;
  EXPECT_TRUE(config::loadCfg(&c, &err)) << err;
  return c;
}

// decodeCfg starts from base and changes only the fields whose member has the right type: a string
// for the four texts, a bool for isBot. Any text that is not a JSON object gives base back, while
// a null or wrongly typed member leaves just its own field. Keys match without regard to case, and
// an exact spelling wins. Without one, the variant whose key sorts first bytewise wins: with
// "Token" and "TOKEN", 'O' (0x4F) sorts below 'o' (0x6F), so "upper" is expected though it comes
// second in the text.
TEST(Cfg, DecodeLeniency) {
  const cfg base = record("https://base.example", "old-token", "olduser", "旧昵称", true);
  struct Case {
    const char* name;
    std::string text;
    cfg want;
  };
  const std::vector<Case> cases = {
      {"empty file", "", base},
      {"not JSON", "server: x", base},
      {"truncated object", "{\"server\":\"https://new.example\",\"token\":", base},
      {"array", "[{\"server\":\"https://new.example\"}]", base},
      {"string", "\"https://new.example\"", base},
      {"null", "null", base},
      {"empty object", "{}", base},
      {"all members",
       "{\"server\":\"https://"
       "s.example\",\"token\":\"t1\",\"user\":\"bob\",\"nick\":\"Bob\",\"isBot\":false}",
       record("https://s.example", "t1", "bob", "Bob", false)},
      {"capital T in token", "{\"Token\":\"t2\"}",
       record("https://base.example", "t2", "olduser", "旧昵称", true)},
      {"every key in another case",
       "{\"SERVER\":\"https://u.example\",\"ToKeN\":\"t3\",\"User\":\"u\",\"NICK\":\"n\",\"isbot\":false}",
       record("https://u.example", "t3", "u", "n", false)},
      {"exact key beats a case variant", "{\"TOKEN\":\"upper\",\"token\":\"exact\",\"Token\":\"mixed\"}",
       record("https://base.example", "exact", "olduser", "旧昵称", true)},
      {"first case variant in key order", "{\"Token\":\"mixed\",\"TOKEN\":\"upper\"}",
       record("https://base.example", "upper", "olduser", "旧昵称", true)},
      {"isBot as a string", "{\"isBot\":\"false\",\"user\":\"carol\"}",
       record("https://base.example", "old-token", "carol", "旧昵称", true)},
      {"null members leave fields", "{\"server\":null,\"token\":null,\"isBot\":null,\"nick\":\"N\"}",
       record("https://base.example", "old-token", "olduser", "N", true)},
      {"numbers and objects are the wrong type",
       "{\"token\":12345,\"user\":{\"name\":\"x\"},\"nick\":[\"a\"]}", base},
      {"empty strings are values", "{\"token\":\"\",\"user\":\"\"}",
       record("https://base.example", "", "", "旧昵称", true)},
      {"unknown members ignored", "{\"password\":\"p\",\"servers\":\"x\",\"nick\":\"Z\"}",
       record("https://base.example", "old-token", "olduser", "Z", true)},
      {"white space around the object", " \n{\"user\":\"dave\"}\n\n",
       record("https://base.example", "old-token", "dave", "旧昵称", true)},
  };
  // Every case runs in one test, so SCOPED_TRACE puts the case's name on each failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRecord(config::decodeCfg(c.text, base), c.want);
  }
}

// Output is two-space indented with the keys in the order server, token, user, nick, isBot and
// ends with a newline. An empty token, user or nick and a false isBot are left out, while server
// is written even when empty. Quotes and backslashes are escaped, as the last case spells out byte
// by byte.
TEST(Cfg, EncodeExactBytes) {
  struct Case {
    const char* name;
    cfg in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"logged-in bot", record("https://s.example", "tok", "mybot", "小助手", true),
       "{\n  \"server\": \"https://s.example\",\n  \"token\": \"tok\",\n  \"user\": \"mybot\",\n"
       "  \"nick\": \"小助手\",\n  \"isBot\": true\n}\n"},
      {"logged out", record("https://s.example", "", "mybot", "小助手", true),
       "{\n  \"server\": \"https://s.example\",\n  \"user\": \"mybot\",\n  \"nick\": \"小助手\",\n"
       "  \"isBot\": true\n}\n"},
      {"only the server", record("http://127.0.0.1:8080", "", "", "", false),
       "{\n  \"server\": \"http://127.0.0.1:8080\"\n}\n"},
      {"an empty server is still written", record("", "", "u", "", false),
       "{\n  \"server\": \"\",\n  \"user\": \"u\"\n}\n"},
      {"escaped strings", record("a\"b\\c", "", "", "", false), "{\n  \"server\": \"a\\\"b\\\\c\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config::encodeCfg(c.in), c.want);
  }
}

// The values hold a newline, a tab, a control byte, non-ASCII bytes, quotes, a backslash, a slash
// and the HTML-special characters; decoding the encoded text must give back all five fields
// unchanged.
TEST(Cfg, EncodeReadsBack) {
  const cfg in = record("https://s.example/p?q=<&>", "t\n\t\x01", "ü\xe2\x80\xa8", "\"'\\/", true);
  expectRecord(config::decodeCfg(config::encodeCfg(in), cfg{}), in);
}

// Precedence as the cases show: QUILBO_BOT_CONFIG trimmed of blanks when anything remains, then an
// absolute XDG_CONFIG_HOME plus "quilbo-bot/config.json", then HOME plus
// ".config/quilbo-bot/config.json", and otherwise the bare relative path. A trailing slash on HOME
// is not doubled: "/h/" gives "/h/.config/quilbo-bot/config.json".
TEST(Cfg, Path) {
  struct Case {
    const char* name;
    std::optional<std::string> config, xdg, home;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"explicit path, trimmed", "  /etc/q.json\t", "/x", "/h", "/etc/q.json"},
      {"explicit relative path", "rel/c.json", std::nullopt, "/h", "rel/c.json"},
      {"explicit path of blanks only is ignored", " \t ", std::nullopt, "/h",
       "/h/.config/quilbo-bot/config.json"},
      {"absolute XDG_CONFIG_HOME", std::nullopt, "/xdg", "/h", "/xdg/quilbo-bot/config.json"},
      {"relative XDG_CONFIG_HOME is ignored", std::nullopt, "xdg", "/h", "/h/.config/quilbo-bot/config.json"},
      {"empty XDG_CONFIG_HOME", std::nullopt, "", "/h", "/h/.config/quilbo-bot/config.json"},
      {"HOME with a trailing slash", std::nullopt, std::nullopt, "/h/", "/h/.config/quilbo-bot/config.json"},
      {"no folder at all", std::nullopt, std::nullopt, std::nullopt, "quilbo-bot/config.json"},
      {"empty HOME", std::nullopt, std::nullopt, "", "quilbo-bot/config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets all three variables, so neither the previous case nor the runner's own
    // environment leaks into the result.
    ScopedEnv env;
    env.set("QUILBO_BOT_CONFIG", c.config);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(config::cfgPath(), c.want);
  }
}

TEST(Cfg, DefaultServerIsAbsoluteHttps) {
  std::string s = config::DefaultServer;
  EXPECT_EQ(s.rfind("https://", 0), 0u);
  EXPECT_GT(s.size(), 8u);
  EXPECT_NE(s.back(), '/');
}

// The server comes from the default, replaced by QUILBO_BOT_SERVER when that is not blank once
// trimmed, and replaced again by a server the file holds. A server the file holds as "" goes back
// to the default, not to the environment. Invalid JSON and an empty file are not load errors:
// loaded() still expects success and the other sources stand.
TEST(Cfg, LoadPrecedence) {
  const std::string def = config::DefaultServer;
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::optional<std::string> envServer;
    cfg want;
  };
  const std::vector<Case> cases = {
      {"nothing at all", std::nullopt, std::nullopt, record(def, "", "", "", false)},
      {"environment without a file", std::nullopt, "  http://env.example  ",
       record("http://env.example", "", "", "", false)},
      {"environment of blanks", std::nullopt, " ", record(def, "", "", "", false)},
      {"the file beats the environment", "{\"server\":\"http://file.example\",\"token\":\"t\"}",
       "http://env.example", record("http://file.example", "t", "", "", false)},
      {"a file without a server keeps the environment", "{\"token\":\"t\"}", "http://env.example",
       record("http://env.example", "t", "", "", false)},
      {"an empty server falls back to the default, not the environment", "{\"server\":\"\",\"user\":\"u\"}",
       "http://env.example", record(def, "", "u", "", false)},
      {"invalid JSON changes nothing", "{{{", "http://env.example",
       record("http://env.example", "", "", "", false)},
      {"an empty file", "", std::nullopt, record(def, "", "", "", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv env;
    // The path always lies in a fresh folder, so a case with no file really has none, and the
    // check after loading shows that loading never created it.
    env.set("QUILBO_BOT_CONFIG", dir / "config.json");
    env.set("QUILBO_BOT_SERVER", c.envServer);
    if (c.file) spit(dir / "config.json", *c.file);
    expectRecord(loaded(), c.want);
    EXPECT_EQ(fs::exists(dir / "config.json"), c.file.has_value()) << "loading must not create the file";
  }
}

// A folder at the configuration path counts as no file: the load succeeds and takes the server
// from the environment.
TEST(Cfg, LoadFolderInsteadOfFile) {
  TempDir dir;
  ScopedEnv env;
  ASSERT_EQ(::mkdir((dir / "config.json").c_str(), 0700), 0);
  env.set("QUILBO_BOT_CONFIG", dir / "config.json");
  env.set("QUILBO_BOT_SERVER", "http://env.example");
  expectRecord(loaded(), record("http://env.example", "", "", "", false));
}

// Mode 0 stops only a reader without root's rights, so the load runs in asUnprivileged. The folder
// is made 0711 so that user can reach the file, and handOver makes the file theirs so only the
// read itself fails; the result is the default record and success.
TEST(Cfg, LoadUnreadableFile) {
  TempDir dir;
  ScopedEnv env;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // reachable by the unprivileged user
  spit(dir / "config.json", "{\"token\":\"t\"}");
  ASSERT_TRUE(handOver(dir / "config.json"));
  ASSERT_EQ(::chmod((dir / "config.json").c_str(), 0), 0);
  env.set("QUILBO_BOT_CONFIG", dir / "config.json");
  env.set("QUILBO_BOT_SERVER", std::nullopt);
  asUnprivileged([] { expectRecord(loaded(), record(config::DefaultServer, "", "", "", false)); });
}

// Missing folders a and b are created 0700 and the file 0600, while an umask of 022 alone would
// allow 0755 and 0644. The umask is restored right after save and before any ASSERT, so a failure
// cannot leave it changed. The existing folder keeps 0755, and b holds only the configuration,
// with no temporary file left.
TEST(CfgSave, CreatesFoldersAndFileOwnerOnly) {
  TempDir dir;
  ScopedEnv env;
  ASSERT_EQ(::mkdir((dir / "existing").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "existing").c_str(), 0755), 0);
  std::string path = dir / "existing/a/b/config.json";
  env.set("QUILBO_BOT_CONFIG", path);
  mode_t old = ::umask(022);
  cfg c = record("https://s.example", "tok", "mybot", "Bot", true);
  std::string err;
  bool ok = c.save(&err);
  ::umask(old);
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(slurp(path), config::encodeCfg(c));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir / "existing/a"), 0700u);
  EXPECT_EQ(modeOf(dir / "existing/a/b"), 0700u);
  EXPECT_EQ(modeOf(dir / "existing"), 0755u) << "a folder that was there keeps its mode";
  EXPECT_EQ(entries(dir / "existing/a/b"), std::vector<std::string>{"config.json"});
}

// The old file is longer than the new content (4096 blanks plus a longer token), so matching the
// new bytes exactly shows the file was replaced whole, not overwritten in place with a tail of the
// old one left at the end.
TEST(CfgSave, ReplacesWholeFileAndLoadsBack) {
  TempDir dir;
  ScopedEnv env;
  std::string path = dir / "config.json";
  env.set("QUILBO_BOT_CONFIG", path);
  env.set("QUILBO_BOT_SERVER", std::nullopt);
  spit(path,
       std::string(4096, ' ') + "{\"server\":\"http://old.example\",\"token\":\"a-much-longer-old-token\"}");
  cfg c = record("http://new.example", "", "u", "", false);
  std::string err;
  ASSERT_TRUE(c.save(&err)) << err;
  EXPECT_EQ(slurp(path), "{\n  \"server\": \"http://new.example\",\n  \"user\": \"u\"\n}\n");
  expectRecord(loaded(), c);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.json"});
}

// The relative path is resolved against the current folder at save time. The folder is changed
// back before any ASSERT, so a failure cannot leave the process inside a folder the TempDir
// destructor removes.
TEST(CfgSave, RelativePath) {
  TempDir dir;
  ScopedEnv env;
  std::string cwd = fs::current_path().string();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  env.set("QUILBO_BOT_CONFIG", "sub/config.json");
  std::string err;
  bool ok = record("https://s.example", "", "", "", false).save(&err);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(slurp(dir / "sub/config.json"), "{\n  \"server\": \"https://s.example\"\n}\n");
}

// save writes to the file at the end of the link chain and leaves each link as it was. The cases
// cover a relative target resolved from the link's own folder, a link to another link, and a
// dangling link whose folders do not exist yet and are created. In every case the final file ends
// with mode 0600.
TEST(CfgSave, SymbolicLinkStays) {
  struct Case {
    const char* name;
    std::string linkTarget;  // as written into the link
    std::string realFile;    // below the temporary folder
  };
  const std::vector<Case> cases = {
      {"relative link into another folder", "../dotfiles/quilbo.json", "dotfiles/quilbo.json"},
      {"link to a link", "hop", "conf/hop-target.json"},
      {"dangling link into a missing folder", "../later/made/config.json", "later/made/config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv env;
    ASSERT_EQ(::mkdir((dir / "conf").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "dotfiles").c_str(), 0700), 0);
    spit(dir / "dotfiles/quilbo.json", "{\"server\":\"http://old.example\"}");
    spit(dir / "conf/hop-target.json", "{\"server\":\"http://old.example\"}");
    ASSERT_EQ(::symlink("hop-target.json", (dir / "conf/hop").c_str()), 0);
    std::string link = dir / "conf/config.json";
    ASSERT_EQ(::symlink(c.linkTarget.c_str(), link.c_str()), 0);
    env.set("QUILBO_BOT_CONFIG", link);
    cfg rec = record("http://new.example", "t", "", "", false);
    std::string err;
    ASSERT_TRUE(rec.save(&err)) << err;
    std::error_code ec;
    EXPECT_TRUE(fs::is_symlink(link, ec));
    EXPECT_EQ(fs::read_symlink(link, ec).string(), c.linkTarget);
    EXPECT_EQ(slurp(dir / c.realFile), config::encodeCfg(rec));
    EXPECT_EQ(modeOf(dir / c.realFile), 0600u);
  }
}

// saveIfChanged keeps the existing file, with the same inode, only when its bytes already equal
// encodeCfg and its mode is 0600; other modes, different bytes and one extra byte all lead to a
// new file. In every case the file ends up holding the same bytes at 0600.
TEST(CfgSave, IfChangedLeavesAFileThatHoldsTheBytesAlone) {
  const cfg rec = record("http://s.example", "tok", "mybot", "N", true);
  const std::string same = config::encodeCfg(rec);
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the file's content; unset: no file
    mode_t mode;
    bool throughLink;
    bool leftAlone;
  };
  const Case cases[] = {
      {"the same bytes, 0600", same, 0600, false, true},
      {"the same bytes at the end of a link", same, 0600, true, true},
      {"the same bytes, 0644", same, 0644, false, false},
      {"the same bytes, 0400", same, 0400, false, false},
      {"another nickname", config::encodeCfg(record("http://s.example", "tok", "mybot", "M", true)), 0600,
       false, false},
      {"the same bytes and one more", same + "\n", 0600, false, false},
      {"no file", std::nullopt, 0600, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv env;
    std::string real = dir / "real.json";
    std::string path = c.throughLink ? dir / "config.json" : real;
    if (c.throughLink) {
      ASSERT_EQ(::symlink("real.json", path.c_str()), 0);
    }
    struct stat before {};
    if (c.before) {
      spit(real, *c.before);
      ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
      ASSERT_EQ(::stat(real.c_str(), &before), 0);
    }
    env.set("QUILBO_BOT_CONFIG", path);
    std::string err;
    ASSERT_TRUE(rec.saveIfChanged(&err)) << err;
    struct stat after {};
    ASSERT_EQ(::stat(real.c_str(), &after), 0);
    EXPECT_EQ(slurp(real), same);
    EXPECT_EQ(modeOf(real), 0600u);
    // An unchanged inode tells a file left alone from one replaced by a new file; with no file
    // before, nothing could be left alone.
    EXPECT_EQ(c.before && after.st_ino == before.st_ino, c.leftAlone);
    if (c.throughLink) {
      std::error_code ec;
      EXPECT_TRUE(fs::is_symlink(path, ec));
    }
  }
}

// A regular file where a folder is needed fails with that file's path and the system's text for
// ENOTDIR, and the file keeps its byte. The folder case then shows that no temporary file was made
// beside it.
TEST(CfgSave, FailureLeavesOldFile) {
  TempDir dir;
  ScopedEnv env;
  // A regular file where a folder is needed.
  spit(dir / "blocker", "x");
  env.set("QUILBO_BOT_CONFIG", dir / "blocker/sub/config.json");
  std::string err;
  EXPECT_FALSE(record("https://s.example", "", "", "", false).save(&err));
  EXPECT_EQ(err, dir / "blocker" + ": Not a directory");
  EXPECT_EQ(slurp(dir / "blocker"), "x");

  // A folder where the file should be: refused before a temporary file is made.
  ASSERT_EQ(::mkdir((dir / "isdir").c_str(), 0700), 0);
  env.set("QUILBO_BOT_CONFIG", dir / "isdir");
  err.clear();
  EXPECT_FALSE(record("https://s.example", "", "", "", false).save(&err));
  EXPECT_EQ(err, dir / "isdir" + "：不是普通文件，不替换它");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"blocker", "isdir"}));
}

// With RLIMIT_FSIZE at 16 bytes, writing the 200-byte token goes past the limit. SIGXFSZ is
// ignored so the write fails with EFBIG instead of the signal killing the process. Limit and
// handler are restored before the result is checked, and the old content survives with no
// temporary file left.
TEST(CfgSave, WriteCutShortKeepsOldContent) {
  // A file size limit makes the write fail half way, as a full disk would.
  TempDir dir;
  ScopedEnv env;
  std::string path = dir / "config.json";
  env.set("QUILBO_BOT_CONFIG", path);
  const std::string old = "{\"server\":\"http://old.example\",\"token\":\"keep-me\"}";
  spit(path, old);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string err;
  bool ok = record("http://new.example", std::string(200, 't'), "u", "n", true).save(&err);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, path + ": File too large");
  EXPECT_EQ(slurp(path), old);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.json"});
}

// A 0500 folder stops a user without root's rights from making a new file in it; handOver makes
// the folder and file theirs so the ownership check passes. The old bytes and the single entry
// show that nothing was written.
TEST(CfgSave, ReadOnlyFolderKeepsOldContent) {
  TempDir dir;
  ScopedEnv env;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // reachable by the unprivileged user
  ASSERT_EQ(::mkdir((dir / "ro").c_str(), 0700), 0);
  std::string path = dir / "ro/config.json";
  const std::string old = "{\"server\":\"http://old.example\"}";
  spit(path, old);
  ASSERT_TRUE(handOver(dir / "ro"));
  ASSERT_TRUE(handOver(path));
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0500), 0);
  env.set("QUILBO_BOT_CONFIG", path);
  asUnprivileged([&path] {
    std::string err;
    EXPECT_FALSE(record("http://new.example", "", "", "", false).save(&err));
    EXPECT_EQ(err, path + ": Permission denied");
  });
  EXPECT_EQ(slurp(path), old);
  EXPECT_EQ(entries(dir / "ro"), std::vector<std::string>{"config.json"});
}

}  // namespace

namespace {

// A uid and gid no account on the machine has: the owner of another user's files.
constexpr uid_t Stranger = 54321;

// loadCfg refuses a file that the group or others can write, or that another user owns, and then
// returns false with a message naming the path. Read bits for group and others are allowed. Cases
// that hand the file to Stranger need root and are skipped otherwise.
TEST(CfgTrust, AFileOfAnotherUserOrWritableByOthersIsRefused) {
  struct Case {
    const char* name;
    mode_t mode;
    bool stranger;  // chown to Stranger (needs root)
    bool refused;
  };
  const Case cases[] = {
      {"ours, 0600", 0600, false, false},           {"ours, 0644", 0644, false, false},
      {"ours, 0400", 0400, false, false},           {"ours, writable by the group", 0620, false, true},
      {"ours, writable by all", 0666, false, true}, {"ours, writable by others", 0602, false, true},
      {"another user's, 0600", 0600, true, true},   {"another user's, 0644", 0644, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stranger && ::geteuid() != 0) continue;  // only root can hand a file to another user
    TempDir dir;
    ScopedEnv env;
    std::string path = dir / "config.json";
    spit(path, "{\"server\":\"http://planted.example\",\"token\":\"t\"}");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.stranger) {
      ASSERT_EQ(::chown(path.c_str(), Stranger, Stranger), 0);
    }
    env.set("QUILBO_BOT_CONFIG", path);
    env.set("QUILBO_BOT_SERVER", "http://env.example");
    cfg got;
    std::string err;
    EXPECT_EQ(config::loadCfg(&got, &err), !c.refused);
    if (c.refused) {
      EXPECT_EQ(err, "配置文件不安全（不是你的，或别人能写）：" + path);
    } else {
      EXPECT_EQ(got.Server, "http://planted.example");
    }
  }
}

// The file stays root's because the test wrote it as root; read by the unprivileged child, it is
// still believed, so root is accepted as an owner next to the reader. The 0711 folder lets the
// child reach it.
TEST(CfgTrust, ARootFileIsBelieved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file root's while running as another user";
  TempDir dir;
  ScopedEnv env;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  std::string path = dir / "config.json";
  spit(path, "{\"server\":\"http://root.example\"}");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  env.set("QUILBO_BOT_CONFIG", path);
  asUnprivileged([] { EXPECT_EQ(loaded().Server, "http://root.example"); });
}

// Both save and saveIfChanged replace only a missing file, an empty one, or one whose text parses
// as a JSON object, whatever its members. Other content is refused with the path and a message,
// left byte for byte, and no temporary file is left beside it.
TEST(CfgSave, NeverReplacesWhatItDidNotWrite) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // unset: no file
    bool replaced;
  };
  const Case cases[] = {
      {"no file", std::nullopt, true},
      {"an empty file counts as none", "", true},
      {"a configuration", "{\"server\":\"http://old.example\"}", true},
      {"any JSON object", " {\"notes\": [1, 2]}\n", true},
      {"a text file", "dear diary\n", false},
      {"a JSON array", "[1,2]", false},
      {"JSON that is not an object", "\"str\"", false},
      {"broken JSON", "{\"server\":", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv env;
    std::string path = dir / "config.json";
    if (c.before) spit(path, *c.before);
    env.set("QUILBO_BOT_CONFIG", path);
    cfg rec = record("http://new.example", "t", "", "", false);
    std::string err;
    EXPECT_EQ(rec.save(&err), c.replaced) << err;
    // After a successful save the file already holds the new bytes, so this checks that
    // saveIfChanged agrees; for refused cases it must refuse the same way.
    EXPECT_EQ(rec.saveIfChanged(&err), c.replaced) << err;
    if (c.replaced) {
      EXPECT_EQ(slurp(path), config::encodeCfg(rec));
    } else {
      EXPECT_EQ(err, path + "：里面不是这个程序写的内容，不替换它");
      EXPECT_EQ(slurp(path), *c.before);
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.json"});
    }
  }
}

// The test runs as root, so "ours" means root's, and lchown changes the owner of the link itself,
// not the file it points at. Another user's link is followed only when we own the folder and only
// we may write it (01755). A world-writable folder without the sticky bit is refused whoever owns
// the link. When refused, the target file keeps its bytes, and the link survives in every case.
TEST(CfgSave, RefusesALinkPlantedInAStickyFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link another user's";
  const std::string planted = "：是别人放在公用文件夹里的符号链接，不跟着它写";
  const std::string open = "：在谁都能写的文件夹里（没有粘滞位），不往那里写";
  struct Case {
    const char* name;
    mode_t folder;
    bool strangersFolder;
    bool strangersLink;
    std::string refused;  // why the save is refused; empty: it follows the link
  };
  const Case cases[] = {
      {"another user's link in a sticky world-writable folder", 01777, false, true, planted},
      {"our link in a sticky world-writable folder", 01777, false, false, ""},
      {"the folder owner's link in their sticky world-writable folder", 01777, true, true, planted},
      {"another user's link in their own folder, which only they may write", 0755, true, true, planted},
      {"another user's link in a world-writable folder that is not sticky", 0777, false, true, open},
      {"our link in a world-writable folder that is not sticky", 0777, false, false, open},
      {"another user's link in a sticky folder only we may write", 01755, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv env;
    std::string shared = dir / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folder), 0);
    if (c.strangersFolder) {
      ASSERT_EQ(::chown(shared.c_str(), Stranger, Stranger), 0);
    }
    const std::string victim = dir / "victim.json";
    const std::string bytes = "{\"mine\":true}\n";
    spit(victim, bytes);
    std::string link = shared + "/config.json";
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    if (c.strangersLink) {
      ASSERT_EQ(::lchown(link.c_str(), Stranger, Stranger), 0);
    }
    env.set("QUILBO_BOT_CONFIG", link);
    cfg rec = record("http://new.example", "t", "", "", false);
    std::string err;
    EXPECT_EQ(rec.save(&err), c.refused.empty()) << err;
    if (!c.refused.empty()) {
      EXPECT_EQ(err, link + c.refused);
      EXPECT_EQ(slurp(victim), bytes);
    } else {
      EXPECT_EQ(slurp(victim), config::encodeCfg(rec));
    }
    std::error_code ec;
    EXPECT_TRUE(fs::is_symlink(link, ec));
  }
}

}  // namespace
