#include "server/toolkit.h"

#include <algorithm>
#include <cstdio>

#include "server/auth.h"
#include "text/ascii.h"
#include "text/integer.h"
#include "text/utf8.h"

namespace server {

std::string Request::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return value;
  }
  return std::string();
}

void sendJSON(Response& res, int status, const json::Value& v) {
  res.status = status;
  res.body = json::writeCompact(v);
}

void sendError(Response& res, int status, const std::string& message) {
  json::Value v = json::Value::object();
  v["error"] = message;
  sendJSON(res, status, v);
}

void storeFailed(Response& res, const std::string& err) {
  std::fprintf(stderr, "storage error: %s\n", err.c_str());
  sendError(res, 500, "服务器出错了，稍后再试");
}

bool readBody(const Request& req, Response& res, json::Value* body) {
  std::string err;
  if (!json::parseJSON(req.body, body, &err) || !body->is_object()) {
    sendError(res, 400, "请求体得是一个 JSON 对象");
    return false;
  }
  return true;
}

bool textMember(const json::Value& body, const char* key, bool required, std::string* out, std::string* msg) {
  const json::Value& v = json::member(body, key);
  out->clear();
  if (v.is_null()) {
    if (!required) return true;
    *msg = std::string("缺少 ") + key;
    return false;
  }
  if (!v.is_string()) {
    *msg = std::string(key) + " 得是字符串";
    return false;
  }
  *out = v.get_ref<const std::string&>();
  return true;
}

namespace {

std::string decodeQueryPart(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = -1, lo = -1;
    if (s[i] == '%' && i + 2 < s.size()) {
      hi = text::hexValue(s[i + 1]);
      lo = text::hexValue(s[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

}  // namespace

std::string queryParam(const Request& req, std::string_view key, bool* present) {
  // Clients escape spaces as +, so + decodes to a space here.
  if (present != nullptr) *present = false;
  std::string_view target = req.target;
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string();
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (decodeQueryPart(pair.substr(0, eq)) != key) continue;
    if (present != nullptr) *present = true;
    return eq == std::string_view::npos ? std::string() : decodeQueryPart(pair.substr(eq + 1));
  }
  return std::string();
}

bool integerParam(const Request& req, std::string_view key, std::int64_t* out) {
  bool present = false;
  std::string value = queryParam(req, key, &present);
  return !present || text::parseInt64(text::trim(value), out);
}

bool authenticate(Store& store, const Request& req, Response& res, User* me) {
  std::string token = bearerToken(req.header("authorization"));
  if (token.empty()) {
    sendError(res, 401, "要先登录");
    return false;
  }
  bool found = false;
  std::string err;
  if (!store.userForToken(tokenDigest(token), me, &found, &err)) {
    storeFailed(res, err);
    return false;
  }
  if (!found) {
    sendError(res, 401, "登录失效了，重新登录一下");
    return false;
  }
  return true;
}

std::string bareName(std::string_view name) {
  std::string s = text::trim(name);
  if (!s.empty() && s.front() == '@') s.erase(0, 1);
  return s;
}

namespace {

// The value of the four hexadecimal digits at s[i], or -1.
long hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    int d = text::hexValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

bool exactText(std::string_view json) {
  std::size_t i = 0;
  while (i < json.size()) {
    if (json[i] == '\\') {
      if (i + 1 < json.size() && json[i + 1] == 'u') {
        long cp = hex4(json, i + 2);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          long low = json.substr(i + 6, 2) == "\\u" ? hex4(json, i + 8) : -1;
          if (low < 0xDC00 || low > 0xDFFF) return false;
          i += 12;
          continue;
        }
      }
      i += 2;
      continue;
    }
    std::size_t at = i;
    char32_t cp = text::decodeNext(json, &i);
    if (cp == text::Replacement && json.substr(at, 3) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

bool validUsername(std::string_view name) {
  if (name.size() < 4 || name.size() > 20) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string userId(std::int64_t id) { return "u_" + std::to_string(id); }

std::int64_t parseUserId(std::string_view text) {
  if (text.substr(0, 2) == "u_") text.remove_prefix(2);
  // An id is written with digits only: a sign would make a second spelling of the same user.
  std::int64_t id = 0;
  if (text.empty() || text[0] < '0' || text[0] > '9' || !text::parseInt64(text, &id) || id <= 0) return 0;
  return id;
}

std::string charId(std::string_view a, std::string_view b) {
  std::string x = nameKey(a), y = nameKey(b);
  if (y < x) std::swap(x, y);
  return "dm:" + x + ":" + y;
}

json::Value userJSON(const User& u) {
  json::Value v = json::Value::object();
  v["id"] = userId(u.id);
  v["username"] = u.username;
  v["nickname"] = u.nickname;
  v["isBot"] = u.isBot;
  v["botAbout"] = u.about;
  v["botOwner"] = u.owner;
  return v;
}

json::Value messageJSON(const Message& m) {
  json::Value v = json::Value::object();
  v["id"] = "m_" + std::to_string(m.id);
  v["from"] = m.from.username;
  v["name"] = m.from.nickname;
  v["isBot"] = m.from.isBot;
  v["to"] = m.toName;
  v["kind"] = m.kind;
  v["content"] = m.content;
  v["at"] = static_cast<double>(m.at);
  v["charId"] = charId(m.from.username, m.toName);
  if (!m.task.empty()) v["task"] = m.task;
  if (!m.status.empty()) v["status"] = m.status;
  return v;
}

std::string messageText(const Message& m) {
  // The members in key byte order, as the compact writer sorts them; each text goes through the
  // writer for its escapes.
  auto text = [](const std::string& v) { return json::writeCompact(json::Value(v)); };
  std::string out = "{\"at\":" + json::formatNumber(static_cast<double>(m.at));
  out += ",\"charId\":" + text(charId(m.from.username, m.toName));
  out += ",\"content\":" + text(m.content);
  out += ",\"from\":" + text(m.from.username);
  out += ",\"id\":" + text("m_" + std::to_string(m.id));
  out += m.from.isBot ? ",\"isBot\":true" : ",\"isBot\":false";
  out += ",\"kind\":" + text(m.kind);
  out += ",\"name\":" + text(m.from.nickname);
  if (!m.status.empty()) out += ",\"status\":" + text(m.status);
  if (!m.task.empty()) out += ",\"task\":" + text(m.task);
  out += ",\"to\":" + text(m.toName) + "}";
  return out;
}

}  // namespace server
