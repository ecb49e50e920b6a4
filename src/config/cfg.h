#pragma once
// The configuration record, where it lives, how it is loaded and saved, and the request on it.
#include <string>
#include <string_view>

#include "client/request.h"
#include "json/json.h"
#include "os/files.h"

namespace config {

// The built-in default server, a build setting.
extern const char* const DefaultServer;

// The record kept between runs.
struct cfg {
  std::string Server;
  std::string Token;
  std::string User;
  std::string Nick;
  bool IsBot = false;

  // Writes the record atomically to cfgPath() (folders 0700, file 0600); false and *err when any step
  // fails, or when the path holds something other than a configuration (or not a regular file), or
  // its way passes a link planted by another user in a shared folder or a folder anyone may write.
  bool save(std::string* err) const;

  // As save, but leaves the file alone when it already holds exactly these bytes as a regular 0600
  // file; false and *err when a needed save fails.
  bool saveIfChanged(std::string* err) const;

  // One exchange with the service on Server with Token, in scope (none: the run's shared handle and
  // no cancel); false and *err (user-facing) on failure. *status, when given, gets the HTTP status
  // (0 when no answer arrived).
  bool doRequest(std::string_view method, std::string_view path, const json::Value* payload, json::Value* out,
                 std::string* err, long* status = nullptr, const client::Scope* scope = nullptr) const;
};

// The file's path: QUILBO_BOT_CONFIG trimmed, else $XDG_CONFIG_HOME (absolute) or $HOME/.config,
// else ".", followed by quilbo-bot/config.json.
std::string cfgPath();

// The record from the defaults, QUILBO_BOT_SERVER and the file into *c; a missing, unreadable or
// malformed file is no error. False and *err (user-facing) when the file is there but not to be
// believed (it belongs to another user, not root, or its group or others may write it), or when it
// is UTF-16.
bool loadCfg(cfg* c, std::string* err);

// How a configuration file's bytes are encoded, by their start.
enum class CfgEncoding {
  Utf8,   // UTF-8, with or without a byte order mark
  Utf16,  // a UTF-16 byte order mark, either order: not read
};

// The JSON text of a file's bytes in *json: a leading UTF-8 byte order mark (Notepad, PowerShell
// 5.1's Set-Content -Encoding UTF8) left out. Utf16 when the bytes start with a UTF-16 one.
CfgEncoding cfgText(std::string_view file, std::string_view* json);

// The record decoded over base from a file's text; invalid JSON leaves base as it is.
cfg decodeCfg(std::string_view text, cfg base);

// The file's content: the indented form with empty members left out, then "\n".
std::string encodeCfg(const cfg& c);

// The user's text for a save of one of our files that did not happen, from how it went and the
// *err that came with it: the system's text as it is, or the path and why it was refused.
std::string saveFailure(os::Save how, const std::string& err);

}  // namespace config
