#pragma once
// The two back ends of exchange (libcurl on POSIX, WinHTTP on Windows) under one front: the front
// builds the URL, the headers and the failure texts and reads the outcome; a back end only moves
// the bytes, by the same rules (limits, redirects, proxies, gzip asked for, no cookies).
#include <string>
#include <vector>

#include "client/request.h"
#include "client/transfer.h"

namespace client {

// At most this many redirects are followed; one more ends the exchange as a failure.
inline constexpr int MaxRedirects = 9;

// What the front hands a back end for one exchange.
struct Outgoing {
  const Request* req = nullptr;
  std::string url;                       // the server with the path, as sent
  std::string scheme;                    // "http" or "https", lower case
  std::string body;                      // the compact JSON payload, or empty
  std::vector<std::string> headerLines;  // "Name: value", Authorization last when there is a token
  long limitMs = 0;                      // the overall time limit
};

// How a back end's exchange ended.
struct Ending {
  bool performed = false;  // the answer arrived whole (or was cut at the body bound, see Transfer)
  std::string reason;      // when not performed: why, in English, without the method and URL
  long code = 0;           // the final status, 0 when none arrived
};

// Readies the back end on the first exchange (loads libcurl); false and *err, the text shown as it
// is, when it cannot.
bool transportReady(std::string* err);

// Checks that url parses as the back end will parse it; false and the parser's own text.
bool checkUrl(const std::string& url, std::string* err);

// Sends o and fills *t with what arrived: the status line, the headers' effects, the body (gzip
// undone, kept up to MaxBody).
Ending perform(const Outgoing& o, Transfer* t);

}  // namespace client
