#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/cfg.h"
#include "e2e/harness.h"

namespace {

std::string summary(const std::string& server, const std::string& user, const std::string& nick, bool isBot,
                    const std::string& token, const std::string& path) {
  return "服务器：" + server + "\n用户：@" + user + "\n昵称：" + nick + "\n机器人：" +
         (isBot ? "true" : "false") + "\nToken：" + token + "\n配置：" + path + "\n";
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Config, NeverLoggedIn) {
  e2e::Sandbox sb;
  e2e::Result r = sb.bot({"config"});
  EXPECT_EQ(r.out, summary(config::DefaultServer, "", "", false, "（未登录）", sb.configPath()));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(sb.exists(sb.configPath())) << "showing the configuration must not create it";
}

TEST(Config, TokenDisplay) {
  struct Case {
    const char* name;
    std::string token, shown;
  };
  const std::vector<Case> cases = {
      {"one byte", "x", "***"},
      {"ten bytes", "abcdefghij", "***"},
      {"eleven bytes", "abcdefghijk", "abcdef…hijk"},
      {"a real-sized token", "tok_0123456789abcdefXYZW", "tok_01…XYZW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    sb.write(sb.configPath(), "{\"server\":\"http://127.0.0.1:9\",\"token\":\"" + c.token +
                                  "\",\"user\":\"mybot\",\"nick\":\"小助手\",\"isBot\":true}");
    e2e::Result r = sb.bot({"config"});
    EXPECT_EQ(r.out, summary("http://127.0.0.1:9", "mybot", "小助手", true, c.shown, sb.configPath()));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Config, ServerOptionSavedAsTyped) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string server;
  };
  const std::vector<Case> cases = {
      {"trailing slash kept", {"--server", "http://127.0.0.1:8080/"}, "http://127.0.0.1:8080/"},
      {"not trimmed", {"--server= http://x.example "}, " http://x.example "},
      {"not validated, single dash", {"-server", "not a url"}, "not a url"},
      {"positionals after it ignored",
       {"--server", "http://y.example", "extra", "--json"},
       "http://y.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    sb.write(sb.configPath(), "{\"server\":\"http://old.example\",\"token\":\"abcdefghijk\",\"user\":\"u\"}");
    std::vector<std::string> args{"config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::Result r = sb.bot(args);
    EXPECT_EQ(r.out, "✓ 服务器改成 " + c.server + "\n" +
                         summary(c.server, "u", "", false, "abcdef…hijk", sb.configPath()));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    config::cfg want;
    want.Server = c.server;
    want.Token = "abcdefghijk";
    want.User = "u";
    EXPECT_EQ(sb.read(sb.configPath()), config::encodeCfg(want));
    EXPECT_EQ(modeOf(sb.configPath()), 0600u);
  }
}

TEST(Config, ServerOptionWritesTheDefaultPlace) {
  e2e::Sandbox sb;
  sb.env()["QUILBO_BOT_CONFIG"] = " \t ";  // blanks only: the per-user folder is used
  e2e::Result r = sb.bot({"config", "--server", "http://127.0.0.1:8080"});
  std::string path = sb.home() + "/.config/quilbo-bot/config.json";
  EXPECT_EQ(r.out, "✓ 服务器改成 http://127.0.0.1:8080\n" +
                       summary("http://127.0.0.1:8080", "", "", false, "（未登录）", path));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.read(path), "{\n  \"server\": \"http://127.0.0.1:8080\"\n}\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(sb.home() + "/.config"), 0700u);
  EXPECT_EQ(modeOf(sb.home() + "/.config/quilbo-bot"), 0700u);

  sb.env()["XDG_CONFIG_HOME"] = sb.dir() + "/xdg";
  r = sb.bot({"config"});
  EXPECT_EQ(r.out, summary(config::DefaultServer, "", "", false, "（未登录）",
                           sb.dir() + "/xdg/quilbo-bot/config.json"));
}

TEST(Config, WithoutReordering) {
  // config parses its arguments as given, so an option after a positional is not an option.
  e2e::Sandbox sb;
  e2e::Result r = sb.bot({"config", "show", "--server", "http://x.example"});
  EXPECT_EQ(r.out, summary(config::DefaultServer, "", "", false, "（未登录）", sb.configPath()));
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(sb.exists(sb.configPath()));
}

TEST(Config, OptionErrors) {
  const std::string usage = "Usage of config:\n  -server string\n    \t改服务器地址\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {"json is not defined", {"config", "--json"}, "flag provided but not defined: -json\n" + usage, 2},
      {"server needs a value", {"config", "--server"}, "flag needs an argument: -server\n" + usage, 2},
      {"help", {"config", "-h"}, usage, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    e2e::Result r = sb.bot(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(sb.exists(sb.configPath()));
  }
}

TEST(Config, EnvironmentAndFile) {
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"no file: the environment", "", "http://env.example"},
      {"the file's server wins", "{\"server\":\"http://file.example\"}", "http://file.example"},
      {"an empty server in the file: the default", "{\"server\":\"\"}", config::DefaultServer},
      {"not JSON: as if missing", "server=http://file.example", "http://env.example"},
      {"wrong shape: as if missing", "[\"http://file.example\"]", "http://env.example"},
      {"wrong type: as if missing", "{\"server\":42}", "http://env.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    sb.env()["QUILBO_BOT_SERVER"] = "  http://env.example\n";
    if (!c.file.empty()) sb.write(sb.configPath(), c.file);
    e2e::Result r = sb.bot({"config"});
    EXPECT_EQ(r.out, summary(c.shown, "", "", false, "（未登录）", sb.configPath()));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Config, SaveFailure) {
  e2e::Sandbox sb;
  // A folder where the file should be: loading treats it as missing, saving refuses it.
  sb.write("isdir/keep", "k");
  sb.env()["QUILBO_BOT_CONFIG"] = sb.dir() + "/isdir";
  e2e::Result r = sb.bot({"config", "--server", "http://x.example"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ " + sb.dir() + "/isdir：不是普通文件，不替换它\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(sb.read("isdir/keep"), "k");

  // A regular file where a folder is needed.
  sb.write("blocker", "b");
  sb.env()["QUILBO_BOT_CONFIG"] = sb.dir() + "/blocker/config.json";
  r = sb.bot({"config", "--server", "http://x.example"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ " + sb.dir() + "/blocker: Not a directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(sb.read("blocker"), "b");
}

TEST(Config, WriteCutShortKeepsOldFile) {
  // With a file size limit of zero every write to a file fails, as on a full disk.
  e2e::Sandbox sb;
  const std::string old = "{\"server\":\"http://old.example\",\"token\":\"keep-this-token\"}";
  sb.write(sb.configPath(), old);
  e2e::Run run;
  run.args = {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" config --server http://new.example",
              e2e::botBin()};
  e2e::Result r = sb.exec("/bin/sh", run);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ " + sb.configPath() + ": File too large\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(sb.read(sb.configPath()), old);
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(sb.dir() + "/config", ec)) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"config.json"}) << "the temporary file is removed";
  e2e::Result after = sb.bot({"config"});
  EXPECT_EQ(after.out, summary("http://old.example", "", "", false, "keep-t…oken", sb.configPath()));
}

}  // namespace
