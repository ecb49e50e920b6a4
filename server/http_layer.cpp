/*
 * Implements the HTTP layer's helpers: the JSON and error answers, the wire form of an answer,
 * reason phrases, and the log line. It also checks a head's framing, reduces a target to its path,
 * and decodes chunked bodies. ChunkedBody::feed copies chunk data straight into the body. Every
 * other byte is gathered into line_ until a CRLF, and the line then goes to endLine. endLine moves
 * the decoder through the Size, Data, DataEnd and Trailer phases.
 */
#include "server/http_layer.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "text/ascii.h"

namespace server {

namespace {

struct StatusRow {
  int status;
  const char* text;
};

// Every status this server sends, with its reason phrase.
constexpr StatusRow Statuses[] = {
    {200, "OK"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {409, "Conflict"},
    {413, "Content Too Large"},
    {415, "Unsupported Media Type"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
};

// Keeps at most 200 bytes and turns control bytes and DEL into '?'. An empty field becomes "-", so
// no log field is ever blank.
std::string loggable(std::string_view s) {
  std::string out(s.substr(0, 200));
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = '?';
  }
  return out.empty() ? "-" : out;
}

bool hexDigit(char c) { return text::hexValue(c) >= 0; }

}  // namespace

// The first match wins, and names are compared exactly, so lowerName must already be in lower
// case.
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

std::string answerBytes(const Response& res, bool close) {
  std::string out;
  out.reserve(res.body.size() + 200);
  out += "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  out += statusText(res.status);
  out += "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(res.body.size());
  for (const auto& [name, value] : res.headers) {
    out += "\r\n";
    out += name;
    out += ": ";
    out += value;
  }
  out += close ? "\r\nConnection: close\r\n\r\n" : "\r\nConnection: keep-alive\r\n\r\n";
  out += res.body;
  return out;
}

const char* statusText(int status) {
  for (const StatusRow& r : Statuses) {
    if (r.status == status) return r.text;
  }
  return "Error";
}

// The bound is shown in whole KiB: a bound of 65536 reads "64 KiB".
void answerStatus(Response& res, int status, std::size_t bound) {
  switch (status) {
    case 400:
      return sendError(res, 400, "请求看不懂");
    case 404:
      return sendError(res, 404, "没有这个接口");
    case 405:
      return sendError(res, 405, "这个接口不接受这种请求方法");
    case 413:
      if (bound == 0) return sendError(res, 413, "请求太大了");
      return sendError(res, 413, "请求太大了（最多 " + std::to_string(bound / 1024) + " KiB）");
    case 415:
      return sendError(res, 415, "请求体得是 JSON（Content-Type: application/json）");
    case 429:
      return sendError(res, 429, "发得太快了，稍后再试");
    case 431:
      return sendError(res, 431, "请求头太大了");
    case 501:
      return sendError(res, 501, "不支持这种传输编码");
    case 503:
      return sendError(res, 503, "服务器正忙，稍后再试");
    default:
      // Any other status of 500 or more gets the generic server-error message; the rest get a
      // generic bad-request one.
      if (status >= 500) return sendError(res, status, "服务器出错了，稍后再试");
      return sendError(res, status, "请求不对");
  }
}

void logRequest(std::string_view method, std::string_view path, int status, long long ms) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  char when[32] = "?";
  // If gmtime_r fails, the time field stays "?".
  if (gmtime_r(&t, &tm) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::fprintf(stderr, "%s %s %s %d %lldms\n", when, loggable(method).c_str(), loggable(path).c_str(), status,
               ms);
}

// Every Transfer-Encoding field is split at commas into codings in lower case, and empty items are
// dropped. For example, "gzip, chunked" gives [gzip, chunked] and answers 501, while "chunked,
// gzip" answers 400.
int checkFraming(const HeadFraming& head, Framing* framing) {
  int hosts = 0;
  bool length = false, encoded = false;
  std::vector<std::string> codings;
  for (const auto& [name, value] : head.fields) {
    if (name == "host") ++hosts;
    if (name == "content-length") length = true;
    if (name != "transfer-encoding") continue;
    encoded = true;
    std::string_view rest = value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view item = text::trimHttpSpace(rest.substr(0, comma));
      // Parameters of a coding (gzip;q=1) do not change which coding it is.
      item = text::trimHttpSpace(item.substr(0, item.find(';')));
      if (!item.empty()) codings.push_back(text::asciiLower(item));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // HTTP/1.1 needs exactly one Host; 1.0 allows none or one.
  if (head.http11 ? hosts != 1 : hosts > 1) return 400;
  *framing = length ? Framing::Length : Framing::None;
  if (!encoded) return 0;
  // Both framings at once is how a request is smuggled past a proxy that reads the other one.
  if (length) return 400;
  // Without chunked last the body's end cannot be known.
  if (codings.empty() || codings.back() != "chunked") return 400;
  // A chunked coding anywhere before the last place, as in "chunked, chunked", is refused.
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (codings[i] == "chunked") return 400;
  }
  // Any coding before chunked (gzip, chunked) would need decoding that this server does not do.
  if (codings.size() > 1) return 501;
  *framing = Framing::Chunked;
  return 0;
}

std::string originForm(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target);
  std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::string(target);
  std::string_view name = target.substr(0, scheme);
  if (!text::asciiLower(name).starts_with("http")) return std::string(target);
  std::string_view rest = target.substr(scheme + 3);
  std::size_t slash = rest.find_first_of("/?");
  if (slash == std::string_view::npos) return "/";
  std::string out;
  if (rest[slash] == '?') out += '/';
  out.append(rest.substr(slash));
  return out;
}

std::string targetPath(std::string_view target) {
  std::string origin = originForm(target);
  return origin.substr(0, origin.find('?'));
}

// The loop stops as soon as the state leaves More, so *used ends just past the CRLF that ended the
// body. Any bytes after that belong to the next request.
ChunkedBody::State ChunkedBody::feed(std::string_view in, std::size_t* used, std::string* body) {
  constexpr std::size_t MaxLine = 1024;
  std::size_t i = 0;
  while (i < in.size() && state_ == State::More) {
    if (phase_ == Phase::Data) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - i));
      body->append(in.data() + i, n);
      i += n;
      left_ -= n;
      if (left_ == 0) phase_ = Phase::DataEnd;
      continue;
    }
    char c = in[i++];
    // A CR stays in line_ until the next byte shows whether it begins a CRLF.
    bool afterCr = !line_.empty() && line_.back() == '\r';
    if (c == '\n') {
      if (!afterCr) {
        state_ = State::Bad;
        break;
      }
      line_.pop_back();
      endLine(body);
      line_.clear();
    } else if (afterCr || line_.size() >= MaxLine) {
      state_ = State::Bad;
    } else {
      line_ += c;
    }
  }
  *used = i;
  return state_;
}

void ChunkedBody::endLine(std::string* body) {
  if (phase_ == Phase::DataEnd) {
    // The data of a chunk is followed by CRLF and nothing else.
    if (!line_.empty()) state_ = State::Bad;
    phase_ = Phase::Size;
    return;
  }
  if (phase_ == Phase::Trailer) {
    if (line_.empty()) {
      state_ = State::Done;
      return;
    }
    // Trailer lines are only checked: each needs a colon that is not its first byte, and their
    // total length may not pass 8192.
    trailer_ += line_.size();
    std::size_t colon = line_.find(':');
    if (colon == 0 || colon == std::string::npos || trailer_ > 8192) state_ = State::Bad;
    return;
  }
  // A size line is hex digits, then optionally an extension starting with ';'. "1a;x=y" passes,
  // but "1a x" or "g" is Bad.
  std::size_t digits = 0;
  while (digits < line_.size() && hexDigit(line_[digits])) ++digits;
  std::string_view ext = text::trimHttpSpace(std::string_view(line_).substr(digits));
  if (digits == 0 || (!ext.empty() && ext.front() != ';')) {
    state_ = State::Bad;
    return;
  }
  for (char c : ext) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\t') || b == 0x7f) {
      state_ = State::Bad;
      return;
    }
  }
  // Leading zeros are skipped but one digit is kept, so "0000000000000001" is a size of 1. More
  // than 15 significant digits (60 bits) is TooLarge, which also keeps the sum from overflowing.
  std::size_t first = 0;
  while (first + 1 < digits && line_[first] == '0') ++first;
  if (digits - first > 15) {
    state_ = State::TooLarge;
    return;
  }
  std::uint64_t size = 0;
  for (std::size_t k = first; k < digits; ++k)
    size = size * 16 + static_cast<std::uint64_t>(text::hexValue(line_[k]));
  if (size == 0) {
    phase_ = Phase::Trailer;
    return;
  }
  // The room left under the bound, clamped at zero. With a bound of 65536 and 65000 bytes already
  // read, a chunk of 0x400 (1024) does not fit in the 536 left.
  if (size > bound_ - std::min(bound_, body->size())) {
    state_ = State::TooLarge;
    return;
  }
  left_ = size;
  phase_ = Phase::Data;
}

}  // namespace server
