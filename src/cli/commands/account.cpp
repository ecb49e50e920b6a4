/*
 * Account commands of the command-line client. register and login post the credentials, take the
 * returned token and names into the config, save it, and then print. whoami refreshes the cached
 * names from the service, and logout clears the local token before asking the service to drop it.
 * Each parses its own OptionSet and ends through failf on any error, so the code after a check
 * runs only when that check passed.
 */
#include <cstdio>
#include <string>

#include "cli/commands/commands.h"
#include "cli/input.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/session.h"
#include "client/service.h"
#include "config/cfg.h"
#include "text/utf8.h"

namespace cli {

namespace {

// A login or registration answer without a token would leave the user logged out, told otherwise.
constexpr const char* NoToken = "服务器没有给 token，登录信息没有改";

// "--pass -" takes the password from standard input, keeping it out of the process list.
void resolvePassword(std::string* pass) {
  // Only the literal "-" reads from stdin; any other value, empty included, is used as typed.
  if (*pass == "-" && !readPassword(pass)) {
    failf("%s", "从 stdin 读到的密码不是 UTF-8（也不是控制台代码页的文字），没有发出去");
  }
}

}  // namespace

int cmdRegister(const Args& args) {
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

  // Resolved before the emptiness check, so a password read from stdin is checked like one typed.
  resolvePassword(pass);
  if (user->empty() || pass->empty()) failf("%s", "两个必填：--user 用户名 --pass 密码");
  // A blank about, spaces only included, is sent as the default sentence rather than left empty.
  if (text::trim(*about).empty()) *about = "一个自动运行的 AI 机器人";

  config::cfg c = loadedCfg();
  // --server overrides the stored address for this call and, through the save below, for later
  // ones.
  if (!server->empty()) c.Server = *server;
  json::Value body =
      client::service::registerBody({*user, *pass, *nick, *about, *owner, *gender, *city, *country, *lang});
  json::Value answer = callOrFail(c, "POST", client::service::RegisterPath, &body);

  std::string err;
  // Without a token nothing is saved, so an earlier login in the file stays as it was.
  if (!steps::takeRegistration(answer, &c)) failf("%s", NoToken);
  if (!c.save(&err)) failf("注册成功但配置存不下来：%s", err.c_str());

  // --json prints the service's answer as it came, after the config has already been saved.
  if (*json) {
    emitJSON(answer);
    return 0;
  }
  out(std::string("✓ 注册好了，也登录了：@")
          .append(shown(c.User))
          .append("（")
          .append(shown(c.Nick))
          .append("）\n"));
  if (!owner->empty()) {
    out("  主人：@" + steps::targetName(*owner) + "\n");
  } else {
    out("  还没写主人。想加谁：quilbo-bot find tavrin\n");
  }
  out("  配置存在：" + config::cfgPath() + "\n");
  // Suggests adding the owner, or tavrin when no owner was given.
  out("  下一步：quilbo-bot add " + firstNonEmpty({*owner, "tavrin"}) + "\n");
  return 0;
}

int cmdLogin(const Args& args) {
  OptionSet set("login");
  std::string* user = set.str("user", "", "用户名");
  std::string* pass = set.str("pass", "", "密码");
  std::string* server = set.str("server", "", "服务器地址");
  bool* json = set.boolean("json", "输出 JSON");
  parseOrExit(set, liftArgs(args, {"json"}));

  resolvePassword(pass);
  if (user->empty() || pass->empty()) failf("%s", "要 --user 和 --pass");

  config::cfg c = loadedCfg();
  if (!server->empty()) c.Server = *server;
  json::Value body = client::service::loginBody(*user, *pass);
  json::Value answer = callOrFail(c, "POST", client::service::LoginPath, &body);

  std::string err;
  if (!steps::takeLogin(answer, &c)) failf("%s", NoToken);
  if (!c.save(&err)) failf("登录成功但配置存不下来：%s", err.c_str());

  if (*json) {
    emitJSON(answer);
    return 0;
  }
  std::string line = "✓ 登录了：@";
  line.append(shown(c.User)).append("（").append(shown(c.Nick)).append("）");
  // c.IsBot is the value takeLogin just stored from the answer.
  out(line.append(botMarker(json::Value(c.IsBot))).append("\n"));
  return 0;
}

int cmdWhoami(const Args& args) {
  OptionSet set("whoami");
  bool* json = set.boolean("json", "输出 JSON");
  parseOrExit(set, liftArgs(args, {"json"}));

  config::cfg c = loggedInCfg();
  json::Value answer = callOrFail(c, "GET", client::service::MePath);

  // takeAccount also writes the fresh names into c, and saveIfChanged then stores them only when
  // they differ.
  const json::Value& account = steps::takeAccount(answer, &c);
  // The names are only a cache of the service's; failing to store them is no reason to stop.
  std::string err;
  static_cast<void>(c.saveIfChanged(&err));

  if (*json) {
    emitJSON(account);
    return 0;
  }
  std::string head = "@";
  head.append(shown(c.User)).append("（").append(shown(c.Nick)).append("）");
  out(head.append(botMarker(json::member(account, "isBot"))).append("\n"));
  std::string about = json::str(json::member(account, "botAbout"));
  if (!about.empty()) out(std::string("  ").append(shown(about)).append("\n"));
  std::string owner = json::str(json::member(account, "botOwner"));
  if (!owner.empty()) out(std::string("  主人：@").append(shown(owner)).append("\n"));
  const json::Value& friends = json::member(account, "friends");
  // A missing or non-list friends member counts as zero friends.
  std::size_t count = json::isList(friends) ? friends.size() : 0;
  out("  好友 " + std::to_string(count) + " 个 · 服务器 " + c.Server + "\n");
  return 0;
}

int cmdLogout(const Args&) {
  config::cfg c = loadedCfg();
  // The copy keeps the token for the logout request after c's has been cleared.
  config::cfg before = c;
  c.Token.clear();
  std::string saveErr;
  // The local login goes first, so that it is gone even when the service cannot be reached; the
  // token is dropped on the service even when the file still holds it.
  bool saved = c.save(&saveErr);
  if (!before.Token.empty()) {
    json::Value answer;
    std::string err;
    // The service's answer and any error are ignored; the message below says only that dropping
    // the token was tried.
    static_cast<void>(before.doRequest("POST", client::service::LogoutPath, nullptr, &answer, &err));
  }
  // A failed save is reported only after the service call, so the token has still been sent to be
  // dropped.
  if (!saved) failf("本地登录信息清不掉：%s", saveErr.c_str());
  out("✓ 本地登录信息清掉了（服务端 token 已尽量作废）\n");
  return 0;
}

}  // namespace cli
