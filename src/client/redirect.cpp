#include "client/redirect.h"

#include "text/ascii.h"

namespace client {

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

// scheme, lower-case host and port (the scheme's default when none is written).
std::string originOf(std::string_view url) {
  Parts p = split(url);
  std::string scheme = text::asciiLower(p.scheme);
  std::string_view auth = p.authority;
  std::size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host = auth, port;
  std::size_t close = auth.rfind(']');
  std::size_t colon = auth.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  std::string portText(port);
  if (portText.empty()) portText = scheme == "https" ? "443" : "80";
  return scheme + "://" + text::asciiLower(host) + ":" + portText;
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

bool sameOrigin(std::string_view a, std::string_view b) { return originOf(a) == originOf(b); }

bool followRedirect(long status, std::string_view location, std::string_view url, std::string_view method,
                    std::string_view firstUrl, Hop* hop) {
  if (status < 300 || status > 399 || status == 304 || location.empty()) return false;
  hop->url = resolveReference(url, location);
  bool toGet = (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
  hop->method = toGet ? "GET" : std::string(method);
  hop->keepBody = !toGet;
  hop->keepAuthorization = sameOrigin(hop->url, firstUrl);
  return true;
}

}  // namespace client
