#pragma once
// The redirect rule of every back end: whether an answer's Location is followed, and how.
#include <string>
#include <string_view>

namespace client {

// The scheme, host and port a URL leads to: scheme and host in lower case, an IPv6 host in
// brackets with its zone (if any) after a '%' inside them, the port as written or the scheme's
// default.
struct Origin {
  std::string scheme, host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};

// An Origin from the parts a URL parser gives: host with or without brackets, a zone written in
// the host as "%25zone" or given apart (without its '%'), port 0 for the scheme's default.
Origin makeOrigin(std::string_view scheme, std::string_view host, std::string_view zone, int port);

// "scheme://host:port" (the zone percent-encoded again), for messages and tests.
std::string originText(const Origin& o);

// What to do with one redirect.
struct RedirectStep {
  enum class Action { Follow, FollowAsGet, Refuse };
  Action action = Action::Refuse;
  std::string reason;  // why it is refused (English, as the client's other reasons); empty otherwise
};

// The scheme before the first ':' of a URL or reference that starts with one, lower-cased; "" when
// it has none.
std::string schemeOf(std::string_view ref);

// Whether status is a redirect that redirectStep decides on: 301, 302, 303, 307 or 308.
bool isRedirect(long status);

// One redirect as redirectStep sees it: the request, the answer, and the URLs and origins as the
// back end that connects reads them.
struct Hop {
  std::string_view method;    // GET or POST, as this hop was sent
  bool hasBody = false;       // whether it carried a body
  long status = 0;            // the answer's status
  std::string_view url;       // the URL that was answered
  Origin from;                // its origin, as the back end read it
  std::string_view location;  // the answer's Location, as written
  bool targetRead = false;    // whether the back end read the URL that location names from url
  Origin to;                  // that URL's origin, as the back end reads it
};

// The rule for a redirect: Follow repeats the request as it was, FollowAsGet as a GET without body
// (303 always; 301 and 302 of anything but a GET), Refuse with a reason for a Location whose
// authority holds user info, a backslash, a control byte, a space or a percent-encoded delimiter,
// for a target the back end cannot read or reads otherwise than resolveReference and originOf do,
// for a target that is not http or https, for https to http, and for a 307 or 308 that would carry
// a body to another origin.
RedirectStep redirectStep(const Hop& hop);

// The absolute URL that reference (a Location) names when read against base (RFC 3986, section
// 5.2), for a back end that follows redirects without libcurl.
std::string resolveReference(std::string_view base, std::string_view reference);

// The origin of an absolute "scheme://authority..." URL, the authority ending at the first '/',
// '?' or '#' (RFC 3986); false when it has none, its host is empty or its port does not read.
bool originOf(std::string_view url, Origin* o);

}  // namespace client
