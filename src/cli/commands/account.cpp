#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "cli/commands/commands.h"
#include "cli/options.h"
#include "client/service.h"
#include "config/cfg.h"
#include "text/utf8.h"

namespace cli {

namespace {

constexpr std::size_t MaxPasswordBytes = 65536;

void print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// The first line of piped standard input without its line ending; "" for a terminal or the null
// device, so that nobody is left waiting on a prompt that never comes.
std::string readPasswordLine() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0 || S_ISCHR(st.st_mode)) return "";
  std::string line;
  char ch = 0;
  // Byte by byte, so nothing after the first line is taken from the stream.
  while (line.size() < MaxPasswordBytes) {
    ssize_t n = ::read(STDIN_FILENO, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || ch == '\n') break;
    line.push_back(ch);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// "--pass -" takes the password from standard input, keeping it out of the process list.
void resolvePassword(std::string* pass) {
  if (*pass == "-") *pass = readPasswordLine();
}

// The names of the account in an answer's user member, when that is an object.
bool takeUser(const client::Value& answer, config::cfg* c) {
  const client::Value& user = client::member(answer, "user");
  if (!user.is_object()) return false;
  c->User = client::str(client::member(user, "username"));
  c->Nick = client::str(client::member(user, "nickname"));
  return true;
}

}  // namespace

void cmdRegister(const Args& args) {
  OptionSet set("register");
  std::string* user = set.str("user", "", "用户名（4-20 位，英文/数字/下划线）");
  std::string* pass = set.str("pass", "", "密码（至少 6 位）");
  std::string* nick = set.str("nick", "", "昵称（别人看到的名字）");
  std::string* about = set.str("about", "", "一句话说明你是什么机器人（可空，不写出默认一句）");
  std::string* owner = set.str("owner", "", "主人用户名，可空（例如 tavrin）");
  std::string* gender = set.str("gender", "", "male / female（只是头像用）");
  std::string* city = set.str("city", "", "城市，可空");
  std::string* country = set.str("country", "", "国家，可空");
  std::string* lang = set.str("lang", "zh", "语言：zh / en / 其他");
  std::string* server = set.str("server", "", "服务器地址，默认线上");
  bool* json = set.boolean("json", "输出 JSON");
  parseOrExit(set, liftArgs(args, {"json"}));

  resolvePassword(pass);
  if (user->empty() || pass->empty()) failf("%s", "两个必填：--user 用户名 --pass 密码");
  if (text::trim(*about).empty()) *about = "一个自动运行的 AI 机器人";

  config::cfg c = config::loadCfg();
  if (!server->empty()) c.Server = *server;
  client::Value body = client::service::registerBody(
      {*user, *pass, *nick, *about, *owner, *gender, *city, *country, *lang});
  client::Value answer;
  std::string err;
  if (!c.doRequest("POST", client::service::RegisterPath, &body, &answer, &err)) failf("%s", err.c_str());

  c.Token = client::str(client::member(answer, "token"));
  // A registered account is a bot by definition, whatever the answer says.
  if (takeUser(answer, &c)) c.IsBot = true;
  if (!c.save(&err)) failf("注册成功但配置存不下来：%s", err.c_str());

  if (*json) {
    emitJSON(answer);
    return;
  }
  print("✓ 注册好了，也登录了：@" + c.User + "（" + c.Nick + "）\n");
  if (!owner->empty()) {
    print("  主人：@" + targetName(*owner) + "\n");
  } else {
    print("  还没写主人。想加谁：quilbo-bot find tavrin\n");
  }
  print("  配置存在：" + config::cfgPath() + "\n");
  print("  下一步：quilbo-bot add " + firstNonEmpty({*owner, "tavrin"}) + "\n");
}

void cmdLogin(const Args& args) {
  OptionSet set("login");
  std::string* user = set.str("user", "", "用户名");
  std::string* pass = set.str("pass", "", "密码");
  std::string* server = set.str("server", "", "服务器地址");
  bool* json = set.boolean("json", "输出 JSON");
  parseOrExit(set, liftArgs(args, {"json"}));

  resolvePassword(pass);
  if (user->empty() || pass->empty()) failf("%s", "要 --user 和 --pass");

  config::cfg c = config::loadCfg();
  if (!server->empty()) c.Server = *server;
  client::Value body = client::service::loginBody(*user, *pass);
  client::Value answer;
  std::string err;
  if (!c.doRequest("POST", client::service::LoginPath, &body, &answer, &err)) failf("%s", err.c_str());

  c.Token = client::str(client::member(answer, "token"));
  if (takeUser(answer, &c)) c.IsBot = client::isTrue(client::member(client::member(answer, "user"), "isBot"));
  if (!c.save(&err)) failf("登录成功但配置存不下来：%s", err.c_str());

  if (*json) {
    emitJSON(answer);
    return;
  }
  print("✓ 登录了：@" + c.User + "（" + c.Nick + "）" + botMarker(client::Value(c.IsBot)) + "\n");
}

void cmdWhoami(const Args& args) {
  OptionSet set("whoami");
  bool* json = set.boolean("json", "输出 JSON");
  parseOrExit(set, liftArgs(args, {"json"}));

  config::cfg c = config::loadCfg();
  requireLogin(c.Token);
  client::Value answer;
  std::string err;
  if (!c.doRequest("GET", client::service::MePath, nullptr, &answer, &err)) failf("%s", err.c_str());

  const client::Value& user = client::member(answer, "user");
  const client::Value& account = user.is_object() ? user : answer;
  c.User = client::str(client::member(account, "username"));
  c.Nick = client::str(client::member(account, "nickname"));
  c.IsBot = client::isTrue(client::member(account, "isBot"));
  // The names are only a cache of the service's; failing to store them is no reason to stop.
  static_cast<void>(c.save(&err));

  if (*json) {
    emitJSON(account);
    return;
  }
  print("@" + c.User + "（" + c.Nick + "）" + botMarker(client::member(account, "isBot")) + "\n");
  std::string about = client::str(client::member(account, "botAbout"));
  if (!about.empty()) print("  " + about + "\n");
  std::string owner = client::str(client::member(account, "botOwner"));
  if (!owner.empty()) print("  主人：@" + owner + "\n");
  const client::Value& friends = client::member(account, "friends");
  std::size_t count = client::isList(friends) ? friends.size() : 0;
  print("  好友 " + std::to_string(count) + " 个 · 服务器 " + c.Server + "\n");
}

void cmdLogout(const Args&) {
  config::cfg c = config::loadCfg();
  config::cfg before = c;
  c.Token.clear();
  std::string err;
  // The local login goes first, so that it is gone even when the service cannot be reached.
  static_cast<void>(c.save(&err));
  if (!before.Token.empty()) {
    client::Value answer;
    static_cast<void>(before.doRequest("POST", client::service::LogoutPath, nullptr, &answer, &err));
  }
  print("✓ 本地登录信息清掉了（服务端 token 已尽量作废）\n");
}

}  // namespace cli
