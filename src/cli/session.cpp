/*
 * Shared steps for command handlers: trimming and joining argument text, loading the
 * configuration, checking the login, and calling the service, where every failure ends the process
 * through failf.
 */
#include "cli/session.h"

#include "cli/output.h"
#include "text/utf8.h"

namespace cli {

std::string firstNonEmpty(std::initializer_list<std::string_view> items) {
  for (std::string_view s : items) {
    std::string t = text::trim(s);
    if (!t.empty()) return t;
  }
  return "";
}

// Only the ends of the joined text are trimmed; inner spaces stay, so {"x", " hi", "there"} with
// first 1 gives "hi there", and a first past the end gives "".
std::string joinedText(const Args& args, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < args.size(); ++i) {
    if (i > first) out.push_back(' ');
    out += args[i];
  }
  return text::trim(out);
}

const char* botMarker(const json::Value& isBot) { return json::isTrue(isBot) ? " [机器人]" : ""; }

void requireLogin(const std::string& token) {
  if (token.empty()) failf("%s", steps::NotLoggedIn);
}

config::cfg loadedCfg() {
  config::cfg c;
  std::string err;
  if (!config::loadCfg(&c, &err)) failf("%s", err.c_str());
  return c;
}

config::cfg loggedInCfg() {
  // The file is loaded before the token is checked, so a broken file reports its own error, not
  // the not-logged-in message.
  config::cfg c = loadedCfg();
  requireLogin(c.Token);
  return c;
}

json::Value callOrFail(const config::cfg& c, std::string_view method, std::string_view path,
                       const json::Value* body) {
  // failf never returns, so answer is returned only after a successful request.
  json::Value answer;
  std::string err;
  // The service's own words may carry controls; the error itself stays exact for other callers.
  if (!c.doRequest(method, path, body, &answer, &err)) failf("%s", shown(err).c_str());
  return answer;
}

}  // namespace cli
