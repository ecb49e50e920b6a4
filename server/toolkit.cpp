/*
 * Helpers the handlers share. A storage failure becomes a 500 whose cause goes only to standard
 * error; bodies and string members are read with client-facing messages; query parameters are
 * found in the request target and percent-decoded; user names and JSON texts are checked. Each
 * function answers through the given Response, its return value or an out-parameter, and none
 * keeps state between calls.
 */
#include "server/toolkit.h"

#include <algorithm>
#include <cstdio>

#include "text/ascii.h"
#include "text/integer.h"
#include "text/utf8.h"

namespace server {

void storeFailed(Response& res, const std::string& err) {
  std::fprintf(stderr, "storage error: %s\n", err.c_str());
  sendError(res, 500, "服务器出错了，稍后再试");
}

bool readBody(const Request& req, Response& res, json::Value* body) {
  std::string err;
  // A parse failure and a body that parses to something other than an object (an array, a number)
  // get the same 400; the parser's message in err is not passed on.
  if (!json::parseJSON(req.body, body, &err) || !body->is_object()) {
    sendError(res, 400, "请求体得是一个 JSON 对象");
    return false;
  }
  return true;
}

bool textMember(const json::Value& body, const char* key, bool required, std::string* out, std::string* msg) {
  const json::Value& v = json::member(body, key);
  // Cleared first, so an absent or null optional member leaves "" rather than what *out held
  // before.
  out->clear();
  // A member written as null counts the same as a missing one.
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

// Decodes %XX to one byte and a raw + to a space. %2B becomes a literal +, because decoded bytes
// are appended as they are. A % without two hex digits after it is kept, so "a%4" stays "a%4"
// while "a%41b" becomes "aAb".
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
  // Only what follows the first ? is searched; a target with no ? has no parameters.
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string();
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // When no & remains, this pair is the last one.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    // Names are compared after decoding, so a%5Fb matches the key a_b. An empty pair from &&
    // decodes to "" and matches only an empty key.
    if (decodeQueryPart(pair.substr(0, eq)) != key) continue;
    if (present != nullptr) *present = true;
    // A bare name without = counts as present with the value "", so ?flag sets *present and
    // returns "".
    return eq == std::string_view::npos ? std::string() : decodeQueryPart(pair.substr(eq + 1));
  }
  return std::string();
}

bool integerParam(const Request& req, std::string_view key, std::int64_t* out) {
  bool present = false;
  std::string value = queryParam(req, key, &present);
  // An absent parameter succeeds without touching *out. A present one, even ?n= with nothing after
  // it, is trimmed and handed to parseInt64, whose answer decides.
  return !present || text::parseInt64(text::trim(value), out);
}

std::string bareName(std::string_view name) {
  std::string s = text::trim(name);
  // Only one @ is removed: "@@bob" becomes "@bob".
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
        // A low surrogate here has no high one before it, so it is lone.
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
    // decodeNext gives Replacement for bad UTF-8, so a genuine U+FFFD in the text is told apart by
    // its own three bytes, EF BF BD.
    if (cp == text::Replacement && json.substr(at, 3) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

bool validUsername(std::string_view name) {
  // The size counts bytes; they are all ASCII whenever the check passes.
  if (name.size() < 4 || name.size() > 20) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace server
