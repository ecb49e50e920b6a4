#include "client/redirect.h"

#include <charconv>

#include "text/ascii.h"

namespace client {

namespace {

// The scheme, host and port of a URL.
struct Origin {
  std::string scheme, host;
  int port = 0;
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string schemeOf(std::string_view ref) {
  if (ref.empty() || !isAlpha(ref[0])) return "";
  std::size_t i = 1;
  while (i < ref.size() && (isAlpha(ref[i]) || (ref[i] >= '0' && ref[i] <= '9') || ref[i] == '+' ||
                            ref[i] == '-' || ref[i] == '.'))
    ++i;
  if (i >= ref.size() || ref[i] != ':') return "";
  return text::asciiLower(ref.substr(0, i));
}

namespace {

// The origin of "scheme://authority..."; false when there is no authority or its port does not read.
bool originOf(std::string_view url, Origin* o) {
  o->scheme = schemeOf(url);
  if (o->scheme.empty()) return false;
  std::string_view rest = url.substr(o->scheme.size() + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    if (!after.empty()) port = after.substr(1);
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  o->host = text::asciiLower(host);
  o->port = o->scheme == "https" ? 443 : o->scheme == "http" ? 80 : 0;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), o->port);
    if (ec != std::errc() || end != port.data() + port.size() || o->port < 0 || o->port > 65535) return false;
  }
  return true;
}

// The origin a Location target points to from url; false when it cannot be told.
bool targetOrigin(std::string_view url, std::string_view location, Origin* o) {
  Origin from;
  if (!originOf(url, &from)) return false;
  if (!schemeOf(location).empty()) return originOf(location, o);
  if (location.substr(0, 2) == "//") return originOf(from.scheme + ":" + std::string(location), o);
  *o = from;
  return true;
}

std::string described(long status, std::string_view location) {
  return "(" + std::to_string(status) + " to \"" + std::string(location) + "\")";
}

RedirectStep refused(std::string reason) { return {RedirectStep::Action::Refuse, std::move(reason)}; }

}  // namespace

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RedirectStep redirectStep(std::string_view method, bool hasBody, long status, std::string_view url,
                          std::string_view location) {
  Origin from, to;
  bool known = originOf(url, &from) && targetOrigin(url, location, &to);
  if (!known) return refused("refused a redirect to a URL that does not read " + described(status, location));
  if (to.scheme != "http" && to.scheme != "https")
    return refused("refused a redirect to the unsupported protocol scheme \"" + to.scheme + "\" " +
                   described(status, location));
  if (from.scheme == "https" && to.scheme == "http")
    return refused("refused a redirect from https to http " + described(status, location));
  if (status == 303 || ((status == 301 || status == 302) && method != "GET"))
    return {RedirectStep::Action::FollowAsGet, ""};
  bool sameOriginTarget = from.scheme == to.scheme && from.host == to.host && from.port == to.port;
  if ((status == 307 || status == 308) && hasBody && !sameOriginTarget)
    return refused("refused to send the request body to another origin " + described(status, location));
  return {RedirectStep::Action::Follow, ""};
}

bool sameOrigin(std::string_view a, std::string_view b) {
  Origin x, y;
  return originOf(a, &x) && originOf(b, &y) && x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

}  // namespace client
