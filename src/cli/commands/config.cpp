#include <cstdio>
#include <string>

#include "cli/commands/commands.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/session.h"
#include "config/cfg.h"

namespace cli {

namespace {

std::string tokenDisplay(const std::string& token) {
  if (token.empty()) return "（未登录）";
  if (token.size() <= 10) return "***";
  return token.substr(0, 6) + "…" + token.substr(token.size() - 4);
}

}  // namespace

int cmdConfig(const Args& args) {
  OptionSet set("config");
  std::string* server = set.str("server", "", "改服务器地址");
  // Parsed as given: config has no value-less options to lift, and its positionals are ignored.
  parseOrExit(set, args);

  config::cfg c = loadedCfg();
  if (!server->empty()) {
    c.Server = *server;
    std::string err;
    if (!c.save(&err)) failf("%s", err.c_str());
    out("✓ 服务器改成 " + c.Server + "\n");
  }
  // The names are the service's, stored as they came.
  out("服务器：" + c.Server + "\n用户：@" + shown(c.User) + "\n昵称：" + shown(c.Nick) + "\n机器人：" +
      (c.IsBot ? "true" : "false") + "\nToken：" + tokenDisplay(c.Token) + "\n配置：" + config::cfgPath() +
      "\n");
  return 0;
}

}  // namespace cli
