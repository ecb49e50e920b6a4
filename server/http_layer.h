#pragma once
// The HTTP layer's own pieces, apart from the handlers: the request and answer it hands them, the
// status texts, the answers it gives by itself, the request log, the framing rules a request head
// must pass, and the chunked decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "server/store.h"

namespace server {

// One request, read whole (its body within the size bound) before a handler sees it.
struct Request {
  std::string method;
  std::string target;                                        // path and query, as sent
  std::string path;                                          // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  User caller;  // the caller of an authenticated route, found from its token by the head's check
  bool mayHold =
      false;            // the handler may leave the answer for later (Response::held) when it has nothing yet
  bool waited = false;  // the answer was left for later at least once before this run
  // The value of the first header with this lower-case name; "" when absent.
  std::string header(std::string_view lowerName) const;
};

// One answer: a status and a JSON body.
struct Response {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond the ones every answer has
  bool held = false;  // with Request::mayHold: nothing to answer yet, the handler is to run again later
};

// Answers status with the value in the compact JSON form.
void sendJSON(Response& res, int status, const json::Value& v);
// Answers status with {"error": message}.
void sendError(Response& res, int status, const std::string& message);

// The answer as it goes on the wire: the status line, Content-Type, Content-Length (the body's
// size), res.headers, Connection (close or keep-alive), and the body.
std::string answerBytes(const Response& res, bool close);

// The largest head, request line and fields together; beyond it 431.
inline constexpr std::size_t MaxHead = std::size_t{16} * 1024;
// The largest body any route takes; each route has its own bound at or below it.
inline constexpr std::size_t MaxBody = std::size_t{64} * 1024;

// The reason phrase of a status ("Not Found"); "Error" for one this server does not send.
const char* statusText(int status);

// The answer the HTTP layer gives on its own: 400 (unreadable), 404, 405, 413 (with the bound in
// bytes when given), 415, 429, 431, 501, 503, 500.
void answerStatus(Response& res, int status, std::size_t bound = 0);

// Writes one line to standard error: time (UTC), method, path without query, status and ms.
// Control bytes are blanked so that a request cannot forge log lines.
void logRequest(std::string_view method, std::string_view path, int status, long long ms);

// How a request head frames its body.
enum class Framing { None, Length, Chunked };

// The head's fields that decide its framing, as sent.
struct HeadFraming {
  bool http11 = true;
  std::vector<std::pair<std::string, std::string>> fields;  // names in lower case
};

// Checks a head by RFC 9112: exactly one Host on HTTP/1.1 (at most one on 1.0); Transfer-Encoding
// never with Content-Length, chunked once and last, no other coding. 0 and *framing when the head
// passes; otherwise the status to answer before closing: 400, or 501 for a coding not supported.
int checkFraming(const HeadFraming& head, Framing* framing);

// The path of a request target without its query; an absolute-form target (http://host/p?q) gives
// its path ("/" when it has none).
std::string targetPath(std::string_view target);
// The target in origin form: an absolute-form target less its scheme and authority.
std::string originForm(std::string_view target);

// A chunked body decoded as its bytes arrive. Every line must end in CRLF: a bare LF or a CR
// without LF is refused as soon as it is seen, as is a chunk that would pass the bound.
class ChunkedBody {
 public:
  enum class State { More, Done, Bad, TooLarge };
  explicit ChunkedBody(std::size_t bound) : bound_(bound) {}
  // Consumes bytes of in, appending the data to *body, and sets *used to how many it took (all
  // of them unless the body ended or was refused within). Returns the state after them.
  State feed(std::string_view in, std::size_t* used, std::string* body);

 private:
  enum class Phase { Size, Data, DataEnd, Trailer };
  void endLine(std::string* body);

  std::size_t bound_;
  Phase phase_ = Phase::Size;
  State state_ = State::More;
  std::string line_;
  std::uint64_t left_ = 0;
  std::size_t trailer_ = 0;
};

}  // namespace server
