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

namespace {

// The parts of a URL reference (RFC 3986, appendix B); has* tell an empty part from a missing one.
struct Parts {
  std::string_view scheme, authority, path, query, fragment;
  bool hasScheme = false, hasAuthority = false, hasQuery = false;
};

Parts split(std::string_view s) {
  Parts p;
  std::size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  std::size_t colon = s.find(':');
  std::size_t stop = s.find_first_of("/?");
  if (colon != std::string_view::npos && colon > 0 && (stop == std::string_view::npos || colon < stop)) {
    p.scheme = s.substr(0, colon);
    p.hasScheme = true;
    s = s.substr(colon + 1);
  }
  if (s.substr(0, 2) == "//") {
    s = s.substr(2);
    std::size_t end = s.find_first_of("/?");
    p.authority = s.substr(0, end);
    p.hasAuthority = true;
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  std::size_t q = s.find('?');
  if (q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    p.hasQuery = true;
    s = s.substr(0, q);
  }
  p.path = s;
  return p;
}

// RFC 3986, section 5.2.4.
std::string removeDots(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./" || in.substr(0, 3) == "/./") {
      in.remove_prefix(2);  // "/./" leaves its "/"
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      std::size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t next = in.find('/', 1);
      std::size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

std::string join(std::string_view scheme, std::string_view authority, std::string_view path, bool hasQuery,
                 std::string_view query) {
  std::string r(scheme);
  r.append("://").append(authority).append(path);
  if (hasQuery) r.append("?").append(query);
  return r;
}

}  // namespace

std::string resolveReference(std::string_view base, std::string_view reference) {
  Parts r = split(reference);
  Parts b = split(base);
  if (r.hasScheme) return join(r.scheme, r.authority, removeDots(r.path), r.hasQuery, r.query);
  if (r.hasAuthority) return join(b.scheme, r.authority, removeDots(r.path), r.hasQuery, r.query);
  if (r.path.empty()) {
    return join(b.scheme, b.authority, b.path, r.hasQuery || b.hasQuery, r.hasQuery ? r.query : b.query);
  }
  if (r.path[0] == '/') return join(b.scheme, b.authority, removeDots(r.path), r.hasQuery, r.query);
  std::string merged;
  if (b.hasAuthority && b.path.empty()) {
    merged = "/";
  } else {
    std::size_t slash = b.path.rfind('/');
    if (slash != std::string_view::npos) merged = std::string(b.path.substr(0, slash + 1));
  }
  merged.append(r.path);
  return join(b.scheme, b.authority, removeDots(merged), r.hasQuery, r.query);
}

bool sameOrigin(std::string_view a, std::string_view b) {
  Origin x, y;
  return originOf(a, &x) && originOf(b, &y) && x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

}  // namespace client
