#pragma once
// What the command tests share: a logged-in configuration, scripted answers, the since of a
// request, the heartbeat mask and a server URL nobody answers at.
#include <cstdint>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "config/cfg.h"
#include "e2e/harness.h"
#include "json/json.h"
#include "support/net.h"

namespace e2e {

using support::closedUrl;

// What every command that needs a login prints on standard error without one.
inline const std::string NotLoggedIn =
    "✗ 还没登录。先跑：quilbo-bot login --user 名字 --pass 密码\n  （第一次用先 register，见 quilbo-bot "
    "help）\n";

// The configuration file as save writes it.
inline std::string cfgFile(const std::string& server, const std::string& token, const std::string& user,
                           const std::string& nick, bool isBot) {
  config::cfg c;
  c.Server = server;
  c.Token = token;
  c.User = user;
  c.Nick = nick;
  c.IsBot = isBot;
  return config::encodeCfg(c);
}

// The configuration of the bot @mybot logged in at server with the token tok.
inline std::string myBot(const std::string& server = "{server}") {
  return cfgFile(server, "tok", "mybot", "", true);
}

// Logs the sandbox in at url as the bot @mybot with the token tok.
inline void logIn(Sandbox& sb, const std::string& url) { sb.write(sb.configPath(), myBot(url)); }

// An answer with this status, body and extra headers.
inline Reply reply(int status, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The since= value of a request target; -1 when it has none.
inline std::int64_t sinceOf(const std::string& target) {
  std::size_t at = target.find("since=");
  if (at == std::string::npos) return -1;
  return std::stoll(target.substr(at + 6));
}

// Heartbeat times vary: standard error with each heartbeat's time replaced by T.
inline std::string masked(const std::string& err) {
  static const std::regex beat("· 还在等（[0-2][0-9]:[0-5][0-9]:[0-6][0-9]）\n");
  return std::regex_replace(err, beat, "· 还在等（T）\n");
}

// The contents of the message lines in watch's output, in order ("(not JSON)" for a line that is
// not); their senders go to *from when it is given.
inline std::vector<std::string> messageContents(const std::string& s,
                                                std::vector<std::string>* from = nullptr) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t end = s.find('\n', pos);
    if (end == std::string::npos) end = s.size();
    json::Value v;
    std::string err;
    if (json::parseJSON(s.substr(pos, end - pos), &v, &err)) {
      out.push_back(json::str(json::member(v, "content")));
      if (from != nullptr) from->push_back(json::str(json::member(v, "from")));
    } else {
      out.push_back("(not JSON)");
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace e2e
