#include "config/cfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "client/request.h"
#include "text/casefold.h"
#include "text/utf8.h"

namespace config {

const char* const DefaultServer = QUILBO_DEFAULT_SERVER;

namespace {

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : text::trim(v);
}

std::string errnoText(const std::string& path, int e) { return path + ": " + std::strerror(e); }

// The member for a field key: the exact key wins, else the first key equal without regard to case.
const client::Value* findMember(const client::Value& obj, std::string_view key) {
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (text::equalFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

void readString(const client::Value& obj, std::string_view key, std::string* field) {
  const client::Value* v = findMember(obj, key);
  if (v != nullptr && v->is_string()) *field = v->get<std::string>();
}

bool readWhole(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) ok = false;
  if (ok) *out = std::move(data);
  return ok;
}

std::string parentOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates dir and its missing parents; only folders made here get their mode set to 0700.
bool makeFolders(const std::string& dir, std::string* err) {
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    std::string prefix = dir.substr(0, next);
    pos = next + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // mkdir's mode passes through the umask; the folder must end up owner-only whatever it is.
      if (::chmod(prefix.c_str(), 0700) != 0) {
        *err = errnoText(prefix, errno);
        return false;
      }
      continue;
    }
    int e = errno;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    *err = errnoText(prefix, e == EEXIST ? ENOTDIR : e);
    return false;
  }
  return true;
}

// The file a save replaces: the path itself, or the end of the chain of symbolic links at it, so
// that the link stays and its target gets the new content.
bool resolveLinks(const std::string& path, std::string* target, std::string* err) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = p;
      return true;
    }
    std::string link(PATH_MAX, '\0');
    ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
    if (n < 0) {
      *err = errnoText(p, errno);
      return false;
    }
    link.resize(static_cast<std::size_t>(n));
    if (link.empty()) {
      *err = errnoText(p, ENOENT);
      return false;
    }
    p = link[0] == '/' ? link : parentOf(p) + "/" + link;
  }
  *err = errnoText(path, ELOOP);
  return false;
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes data to a fresh 0600 file next to target and renames it over target; on any failure the
// temporary file is removed and target is left as it was.
bool replaceFile(const std::string& target, const std::string& data, std::string* err) {
  std::string dir = parentOf(target);
  std::size_t slash = target.find_last_of('/');
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = dir + "/." + name + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    *err = errnoText(target, errno);
    return false;
  }
  int e = 0;
  if (!writeAll(fd, data)) e = errno;
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.c_str());
    *err = errnoText(target, e);
    return false;
  }
  // The rename is in place; syncing the folder only makes it survive a crash sooner, so a failure
  // here does not undo the save.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    static_cast<void>(::fsync(dfd));
    static_cast<void>(::close(dfd));
  }
  return true;
}

}  // namespace

namespace {

// The per-user configuration folder; "." when the environment names none.
std::string userConfigFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config";
  return std::string(1, '.');
}

}  // namespace

std::string cfgPath() {
  std::string explicitPath = envTrimmed("QUILBO_BOT_CONFIG");
  if (!explicitPath.empty()) return explicitPath;
  std::filesystem::path p = std::filesystem::path(userConfigFolder()) / "quilbo-bot" / "config.json";
  return p.lexically_normal().string();
}

cfg decodeCfg(std::string_view textIn, cfg base) {
  client::Value v;
  std::string err;
  if (!client::parseJSON(textIn, &v, &err) || !v.is_object()) return base;
  readString(v, "server", &base.Server);
  readString(v, "token", &base.Token);
  readString(v, "user", &base.User);
  readString(v, "nick", &base.Nick);
  const client::Value* bot = findMember(v, "isBot");
  if (bot != nullptr && bot->is_boolean()) base.IsBot = bot->get<bool>();
  return base;
}

cfg loadCfg() {
  cfg c;
  c.Server = DefaultServer;
  std::string fromEnv = envTrimmed("QUILBO_BOT_SERVER");
  if (!fromEnv.empty()) c.Server = fromEnv;
  std::string content;
  if (readWhole(cfgPath(), &content)) c = decodeCfg(content, c);
  if (c.Server.empty()) c.Server = DefaultServer;
  return c;
}

std::string encodeCfg(const cfg& c) {
  // The members go in the record's order, not in key order, so they are written one by one.
  std::string out = "{\n  \"server\": " + client::writeCompact(client::Value(c.Server));
  auto addString = [&out](const char* key, const std::string& value) {
    if (value.empty()) return;
    out += ",\n  \"";
    out += key;
    out += "\": " + client::writeCompact(client::Value(value));
  };
  addString("token", c.Token);
  addString("user", c.User);
  addString("nick", c.Nick);
  if (c.IsBot) out += ",\n  \"isBot\": true";
  out += "\n}\n";
  return out;
}

bool cfg::save(std::string* err) const {
  std::string target;
  if (!resolveLinks(cfgPath(), &target, err)) return false;
  if (!makeFolders(parentOf(target), err)) return false;
  return replaceFile(target, encodeCfg(*this), err);
}

bool cfg::doRequest(std::string_view method, std::string_view path, const client::Value* payload,
                    client::Value* out, std::string* err) const {
  client::Request req;
  req.server = Server;
  req.token = Token;
  req.method = std::string(method);
  req.path = std::string(path);
  req.payload = payload;
  return client::exchange(req, out, err);
}

}  // namespace config
