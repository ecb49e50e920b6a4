#include "config/cfg.h"

#include "client/request.h"
#include "os/env.h"
#include "os/files.h"
#include "text/casefold.h"
#include "text/utf8.h"

namespace config {

const char* const DefaultServer = QUILBO_DEFAULT_SERVER;

namespace {

std::string envTrimmed(const char* name) { return text::trim(os::env(name)); }

// The member for a field key: the exact key wins, else the first key equal without regard to case.
const json::Value* findMember(const json::Value& obj, std::string_view key) {
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (text::equalFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

void readString(const json::Value& obj, std::string_view key, std::string* field) {
  const json::Value* v = findMember(obj, key);
  if (v != nullptr && v->is_string()) *field = v->get<std::string>();
}

}  // namespace

std::string cfgPath() {
  std::string explicitPath = envTrimmed("QUILBO_BOT_CONFIG");
  if (!explicitPath.empty()) return explicitPath;
  return os::joinPath(os::userConfigFolder(), "quilbo-bot", "config.json");
}

CfgEncoding cfgText(std::string_view file, std::string_view* json) {
  if (file.substr(0, 2) == "\xFF\xFE" || file.substr(0, 2) == "\xFE\xFF") return CfgEncoding::Utf16;
  if (file.substr(0, 3) == "\xEF\xBB\xBF") file.remove_prefix(3);
  *json = file;
  return CfgEncoding::Utf8;
}

cfg decodeCfg(std::string_view textIn, cfg base) {
  json::Value v;
  std::string err;
  if (!json::parseJSON(textIn, &v, &err) || !v.is_object()) return base;
  readString(v, "server", &base.Server);
  readString(v, "token", &base.Token);
  readString(v, "user", &base.User);
  readString(v, "nick", &base.Nick);
  const json::Value* bot = findMember(v, "isBot");
  if (bot != nullptr && bot->is_boolean()) base.IsBot = bot->get<bool>();
  return base;
}

bool loadCfg(cfg* c, std::string* err) {
  *c = cfg{};
  c->Server = DefaultServer;
  std::string fromEnv = envTrimmed("QUILBO_BOT_SERVER");
  if (!fromEnv.empty()) c->Server = fromEnv;
  std::string path = cfgPath();
  std::string content, why;
  // A FIFO or a device at the path is never opened in a way that waits: it reads as missing.
  os::FileRead got = os::readOwnFile(path, &content, &why);
  // Another user's file could name their server, which register and login would send the password to.
  if (got == os::FileRead::Untrusted) {
    *err = "配置文件不安全（不是你的，或别人能写）：" + why;
    return false;
  }
  if (got == os::FileRead::Read) {
    std::string_view body;
    // A UTF-16 file would read as not logged in, with nothing to say why.
    if (cfgText(content, &body) == CfgEncoding::Utf16) {
      *err = "配置文件必须是 UTF-8 编码（这个是 UTF-16，用记事本另存为 UTF-8 即可）：" + path;
      return false;
    }
    *c = decodeCfg(body, *c);
  }
  if (c->Server.empty()) c->Server = DefaultServer;
  return true;
}

std::string encodeCfg(const cfg& c) {
  // The members go in the record's order, not in key order, so they are written one by one.
  std::string out = "{\n  \"server\": " + json::writeCompact(json::Value(c.Server));
  auto addString = [&out](const char* key, const std::string& value) {
    if (value.empty()) return;
    out += ",\n  \"";
    out += key;
    out += "\": " + json::writeCompact(json::Value(value));
  };
  addString("token", c.Token);
  addString("user", c.User);
  addString("nick", c.Nick);
  if (c.IsBot) out += ",\n  \"isBot\": true";
  out += "\n}\n";
  return out;
}

namespace {

// What a save may replace: a configuration, or what an editor left as one; anything else is
// someone's file that the path was pointed at by mistake.
bool holdsConfiguration(const std::string& existing) {
  std::string_view text;
  if (cfgText(existing, &text) != CfgEncoding::Utf8) return false;
  json::Value v;
  std::string err;
  return json::parseJSON(text, &v, &err) && v.is_object();
}

// True when the save was done, else false with *err the user's text.
bool saved(os::Save how, std::string* err) {
  if (how == os::Save::Done) return true;
  *err = saveFailure(how, *err);
  return false;
}

}  // namespace

std::string saveFailure(os::Save how, const std::string& err) {
  switch (how) {
    case os::Save::Done:
    case os::Save::Failed:
      break;
    case os::Save::NotOurs:
      return err + "：里面不是这个程序写的内容，不替换它";
    case os::Save::PlantedLink:
      return err + "：是别人放在公用文件夹里的符号链接，不跟着它写";
    case os::Save::OpenFolder:
      return err + "：在谁都能写的文件夹里（没有粘滞位），不往那里写";
    case os::Save::NotRegular:
      return err + "：不是普通文件，不替换它";
  }
  return err;
}

bool cfg::save(std::string* err) const {
  return saved(os::replaceAtomically(cfgPath(), encodeCfg(*this), err, holdsConfiguration), err);
}

bool cfg::saveIfChanged(std::string* err) const {
  std::string path = cfgPath();
  std::string data = encodeCfg(*this);
  // Writing and syncing the same bytes again would be most of what a command such as whoami costs.
  if (os::holdsExactly(path, data)) return true;
  return saved(os::replaceAtomically(path, data, err, holdsConfiguration), err);
}

bool cfg::doRequest(std::string_view method, std::string_view path, const json::Value* payload,
                    json::Value* out, std::string* err, long* status, const client::Scope* scope) const {
  client::Request req;
  req.server = Server;
  req.token = Token;
  req.method = std::string(method);
  req.path = std::string(path);
  req.payload = payload;
  if (scope != nullptr) req.scope = *scope;
  return client::exchange(req, out, err, status);
}

}  // namespace config
