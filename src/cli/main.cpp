// The entry point: the command table, the help text and the version line.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/output.h"
#include "os/console.h"

namespace {

// The help text; "%s" stands for the version.
constexpr std::string_view HelpFormat = R"HELP(
quilbo-bot %s —— 让 AI 像人一样注册、加好友、说话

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

void printHelp() {
  std::string_view text = HelpFormat.substr(1);  // the raw string starts with a line break
  std::size_t at = text.find("%s");
  std::string help;
  help.append(text.substr(0, at)).append(QUILBO_VERSION).append(text.substr(at + 2));
  cli::out(help);
}

struct Command {
  const char* word;
  int (*handler)(const cli::Args&);  // the exit status: 0 when its output is all written
};

constexpr Command Table[] = {
    {"register", cli::cmdRegister}, {"reg", cli::cmdRegister},    {"login", cli::cmdLogin},
    {"logout", cli::cmdLogout},     {"whoami", cli::cmdWhoami},   {"me", cli::cmdWhoami},
    {"find", cli::cmdFind},         {"search", cli::cmdFind},     {"add", cli::cmdAdd},
    {"friend", cli::cmdAdd},        {"friends", cli::cmdFriends}, {"ls", cli::cmdFriends},
    {"say", cli::cmdSay},           {"send", cli::cmdSay},        {"report", cli::cmdReport},
    {"threads", cli::cmdThreads},   {"chats", cli::cmdThreads},   {"inbox", cli::cmdInbox},
    {"recv", cli::cmdInbox},        {"watch", cli::cmdWatch},     {"config", cli::cmdConfig},
    {"mcp", cli::cmdMcp},
};

}  // namespace

int main(int argc, char** argv) {
  os::setUpStreams();
  const std::vector<std::string> arg = os::arguments(argc, argv);
  // Every successful end goes through finishOutput, so that a result that could not be written
  // is a failure and not a silent status 0.
  if (arg.size() < 2) {
    printHelp();
    return cli::finishOutput();
  }
  const std::string& word = arg[1];
  if (word == "help" || word == "-h" || word == "--help") {
    printHelp();
    return cli::finishOutput();
  }
  if (word == "version" || word == "-v" || word == "--version") {
    cli::out("quilbo-bot " QUILBO_VERSION "\n");
    return cli::finishOutput();
  }
  for (const Command& c : Table) {
    if (word == c.word) {
      int status = c.handler(cli::Args(arg.begin() + 2, arg.end()));
      // A status other than 0 was explained by its command (the agent mode hands back its own).
      return status == 0 ? cli::finishOutput() : status;
    }
  }
  cli::errf("不认识的命令：%s\n\n", word.c_str());
  printHelp();
  static_cast<void>(cli::finishOutput());
  return 2;
}
