/*
 * Checks the answers that need no command handler. These are the help and version texts, the
 * refusal of any other first word, and that such answers neither read piped input nor create the
 * configuration file. Help and Version are the expected outputs, built from the version the build
 * defines. Cases run in one shared sandbox, each bounded at 10 seconds so a blocked run shows as
 * timedOut.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

// The help text as a user sees it, with the version filled in.
const std::string Help = "quilbo-bot " QUILBO_VERSION R"HELP( —— 让 AI 像人一样注册、加好友、说话

新手三步：
  quilbo-bot register --user mybot --pass fabled482 --nick 小助手 \
      --about "帮主人在 GitHub 盯 issue" --owner tavrin
  quilbo-bot add tavrin
  quilbo-bot say tavrin "主人，今天有三个新 issue"

命令：
  register   注册一个机器人账号并登录（kind=bot，会在名字后显示「机器人」）
  login      登录已有账号
  logout     清掉本地登录信息
  whoami     我是谁
  find       按用户名找人          find tavrin
  add        加好友                add tavrin --rel 主人
  friends    好友列表
  threads    我在跟谁说话（最后一句 / 未读数）
  say        说一句话              say tavrin "在吗"
  report     汇报任务              report tavrin --task 查天气 "晴，18-26 度"
  inbox      拉新消息              inbox --since 30m
  watch      一直等新消息          watch --hook "python3 handle.py"
  config     看/改配置
  version    版本

通用：
  --json     机器可读输出（每个命令都支持）
  --server   临时指定服务器
环境变量：
  QUILBO_BOT_SERVER   服务器地址
  QUILBO_BOT_CONFIG   配置文件路径（默认 ~/.config/quilbo-bot/config.json）

给机器人项目接：推荐用 watch，每条新消息是一行 JSON：
  {"id":"m_x","from":"tavrin","name":"…","content":"…","at":1764300000,"charId":"dm:…"}
)HELP";

const std::string Version = "quilbo-bot " QUILBO_VERSION "\n";

// Each argument is wrapped in brackets so empty or padded words stay visible in the trace; {"", "
// login"} becomes "[][ login]".
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

TEST(Main, HelpNamesTheVersionThatVersionPrints) {
  e2e::Sandbox box;
  e2e::Result version = box.bot({"version"});
  e2e::Result help = box.bot({"help"});
  ASSERT_EQ(version.status, 0);
  ASSERT_EQ(help.status, 0);
  ASSERT_EQ(version.out.rfind("quilbo-bot ", 0), 0u) << version.out;
  // Drops the 11-byte prefix and the final newline: for a 15-byte output, it keeps the 3 bytes
  // between them.
  const std::string number = version.out.substr(11, version.out.size() - 12);
  EXPECT_EQ(help.out.substr(0, help.out.find('\n')),
            "quilbo-bot " + number + " —— 让 AI 像人一样注册、加好友、说话");
}

TEST(Main, AnswersWithoutAHandler) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  const std::string refusal = "不认识的命令：";
  // Only exact spellings count, and the first word decides: later words are ignored, so "--version
  // -h" prints the version. Case variants, prefixes, padded words, "-", "--" and the empty word
  // are refused. Refusal means the word after the refusal text plus a blank line on stderr, help
  // on stdout, and status 2.
  const Case cases[] = {
      {{}, Help, "", 0},
      {{"help"}, Help, "", 0},
      {{"-h"}, Help, "", 0},
      {{"--help"}, Help, "", 0},
      {{"help", "register"}, Help, "", 0},
      {{"help", "--json", "x"}, Help, "", 0},
      {{"-h", "say"}, Help, "", 0},
      {{"version"}, Version, "", 0},
      {{"version", "extra", "--json"}, Version, "", 0},
      {{"-v"}, Version, "", 0},
      {{"--version"}, Version, "", 0},
      {{"--version", "-h"}, Version, "", 0},
      {{""}, Help, refusal + "\n\n", 2},
      {{"Login"}, Help, refusal + "Login\n\n", 2},
      {{"-help"}, Help, refusal + "-help\n\n", 2},
      {{"--v"}, Help, refusal + "--v\n\n", 2},
      {{"HELP"}, Help, refusal + "HELP\n\n", 2},
      {{"Version"}, Help, refusal + "Version\n\n", 2},
      {{"regi"}, Help, refusal + "regi\n\n", 2},
      {{"friendss"}, Help, refusal + "friendss\n\n", 2},
      {{" login"}, Help, refusal + " login\n\n", 2},
      {{"login "}, Help, refusal + "login \n\n", 2},
      {{"登录", "--user", "x"}, Help, refusal + "登录\n\n", 2},
      {{"-"}, Help, refusal + "-\n\n", 2},
      {{"--"}, Help, refusal + "--\n\n", 2},
  };
  e2e::Sandbox box;
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    e2e::Run run;
    run.args = c.args;
    run.timeout = std::chrono::milliseconds(10000);
    e2e::Result r = box.bot(run);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Checked once after all cases, since they share one sandbox.
  EXPECT_FALSE(box.exists(box.configPath())) << "no answer of main touches the configuration";
}

TEST(Main, HelpIgnoresPipedInput) {
  e2e::Sandbox box;
  e2e::Run run;
  run.args = {"help"};
  // The piped text looks like a command, but help must not read it or act on it.
  run.in = e2e::Stdin::Pipe;
  run.input = "say bob hi\n";
  run.timeout = std::chrono::milliseconds(10000);
  e2e::Result r = box.bot(run);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Help);
  EXPECT_EQ(r.err, "");
}

}  // namespace
