#pragma once
// The two back ends of exchange (libcurl on POSIX, WinHTTP on Windows) under one front: the front
// builds the URL, the headers and the failure texts, follows the redirects hop by hop and reads the
// outcome; a back end only moves the bytes of one hop, by the same rules (time limit, proxies, gzip
// asked for and undone in Transfer, no cookies, no redirect of its own).
#include <string>
#include <vector>

#include "client/redirect.h"
#include "client/request.h"
#include "client/transfer.h"

namespace client {

// At most this many redirects are followed; a tenth ends the exchange as a failure.
inline constexpr int MaxRedirects = 9;

// What the front hands a back end for one hop of an exchange.
struct Outgoing {
  const Request* req = nullptr;
  std::string url;                       // this hop's absolute URL
  std::string method;                    // GET or POST (a redirect may have made a POST a GET)
  std::string body;                      // the compact JSON payload, or empty
  std::vector<std::string> headerLines;  // "Name: value", Authorization last when it is sent
  bool withToken = false;                // the last of headerLines is the Authorization line
  long limitMs = 0;                      // what is left of the exchange's time limit
};

// How one hop ended.
struct Ending {
  bool performed = false;  // the answer arrived whole (or was cut at the body bound, see Transfer)
  std::string reason;      // when not performed: why, in English, without the method and URL
  long code = 0;           // the status, 0 when none arrived
  bool cancelled = false;  // the request's cancel flag stopped it
};

// Readies the back end on the first exchange (loads libcurl); false and *err, the text shown as it
// is, when it cannot.
bool transportReady(std::string* err);

// The origin that url connects to, read by the back end's own URL parser as its transfer reads
// it; false and the parser's own text when url does not read.
bool readOrigin(const std::string& url, Origin* o, std::string* err);

// The absolute URL that location (a Location as written) names from url, resolved as the back end
// would follow it; false when it does not read.
bool resolveLocation(const std::string& url, const std::string& location, std::string* target);

// redirectStep for a Location answered to url (whose origin the back end read as from), its target
// resolved and read by the back end: *next and *to are the URL and origin a followed redirect goes to.
RedirectStep followStep(std::string_view method, bool hasBody, long status, const std::string& url,
                        const Origin& from, const std::string& location, std::string* next, Origin* to);

// Sends one hop on the request's handle (its own, or the run's shared one) and fills *t with what arrived:
// the status line, the headers' effects, the body (gzip undone, kept up to MaxBody). A set cancel flag stops
// it within 100 ms.
Ending perform(const Outgoing& o, Transfer* t);

}  // namespace client
