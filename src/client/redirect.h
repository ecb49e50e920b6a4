#pragma once
// The redirect rule of every back end: whether an answer's Location is followed, and how.
#include <string>
#include <string_view>

namespace client {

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

// The rule for a redirect of a request (method, hasBody) to url answered by status with the
// Location target (absolute, scheme-relative or relative to url): Follow repeats the request as it
// was, FollowAsGet as a GET without body (303 always; 301 and 302 of anything but a GET), Refuse
// with a reason for a target that is not http or https, for https to http, and for a 307 or 308
// that would carry a body to another scheme, host or port.
RedirectStep redirectStep(std::string_view method, bool hasBody, long status, std::string_view url,
                          std::string_view location);

// The absolute URL that reference (a Location) names when read against base (RFC 3986, section
// 5.2), for a back end that follows redirects without libcurl.
std::string resolveReference(std::string_view base, std::string_view reference);

// True when the two absolute http(s) URLs have the same scheme, host (letter case aside) and port,
// the default ports written or not; false when either does not parse.
bool sameOrigin(std::string_view a, std::string_view b);

}  // namespace client
