#pragma once
// The failure texts that both fronts show for the same failure: the terminal after "✗ ", the agent
// mode as the text of an error result.
#include <string>
#include <string_view>

namespace steps {

// Shown when a command that needs a login finds no token.
inline constexpr const char* NotLoggedIn =
    "还没登录。先跑：quilbo-bot login --user 名字 --pass 密码\n  （第一次用先 register，见 quilbo-bot help）";

// Shown when add finds no account whose login name is target.
inline std::string noSuchAccount(std::string_view target) {
  return "没有叫 @" + std::string(target) + " 的账号（要用登录名，不是昵称）";
}

}  // namespace steps
