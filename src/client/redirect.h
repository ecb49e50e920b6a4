#pragma once
// Which redirects exchange follows and where they lead, for a back end that follows them in its
// own loop (WinHTTP); libcurl follows the same rules itself.
#include <string>
#include <string_view>

namespace client {

// The next request of a followed redirect.
struct Hop {
  std::string url;                // absolute
  std::string method;             // GET after a 301, 302 or 303 of a POST, else the same
  bool keepBody = true;           // false when the method became GET
  bool keepAuthorization = true;  // false once the URL leaves the first request's origin
};

// True and *hop when an answer with status and Location (empty when it had none) to a request of
// method to url is a redirect to follow: a 3xx other than 304 with a Location. firstUrl is the URL
// the exchange started with, whose origin alone gets the Authorization header.
bool followRedirect(long status, std::string_view location, std::string_view url, std::string_view method,
                    std::string_view firstUrl, Hop* hop);

// The absolute URL that reference names when read against base (RFC 3986, section 5.2).
std::string resolveReference(std::string_view base, std::string_view reference);

// Whether two absolute http(s) URLs share scheme, host (without regard to case) and port.
bool sameOrigin(std::string_view a, std::string_view b);

}  // namespace client
