/*
 * Vets HTTP redirects and resolves Location references. redirectStep takes one hop and refuses
 * unsafe authorities, unreadable or non-HTTP targets, and targets whose plain reading by originOf
 * after resolveReference differs from the back end's. It also refuses downgrades from https to
 * http and request bodies sent to another origin; otherwise it answers Follow or FollowAsGet.
 * Origins are compared in one form built by makeOrigin: lower-case scheme and host, IPv6 hosts in
 * brackets with any zone, and a written or default port. resolveReference follows RFC 3986
 * resolution, using split and removeDots.
 */
#include "client/redirect.h"

#include <charconv>

#include "text/ascii.h"

namespace client {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 0 for any scheme but http and https.
int defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : 0; }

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

Origin makeOrigin(std::string_view scheme, std::string_view host, std::string_view zone, int port) {
  Origin o;
  o.scheme = text::asciiLower(scheme);
  std::string h = text::asciiLower(host);
  // A host with a colon is bracketed when it is not already, so "::1" and "[::1]" give the same
  // host.
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    std::string inner = h.substr(1, h.size() - 2);
    // A zone written in URL form loses its "25": "[fe80::1%25eth0]" becomes "[fe80::1%eth0]".
    if (std::size_t pct = inner.find("%25"); pct != std::string::npos) inner.erase(pct + 1, 2);
    // The zone argument is appended only when the host text carries none.
    if (!zone.empty() && inner.find('%') == std::string::npos) inner += "%" + text::asciiLower(zone);
    h = "[" + inner + "]";
  }
  o.host = std::move(h);
  // A negative port means none was written, and the scheme's default is used.
  o.port = port < 0 ? defaultPort(o.scheme) : port;
  return o;
}

std::string originText(const Origin& o) {
  std::string host = o.host;
  if (std::size_t pct = host.find('%'); !host.empty() && host.front() == '[' && pct != std::string::npos)
    host.insert(pct + 1, "25");
  return o.scheme + "://" + host + ":" + std::to_string(o.port);
}

bool originOf(std::string_view url, Origin* o) {
  std::string scheme = schemeOf(url);
  if (scheme.empty()) return false;
  // Only URLs with "//" after the scheme have an origin; userinfo is dropped at the last '@'.
  std::string_view rest = url.substr(scheme.size() + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    // After a bracketed host only nothing or ":port" may follow.
    if (!after.empty() && after[0] != ':') return false;
    hasPort = !after.empty();
    if (hasPort) port = after.substr(1);
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    hasPort = true;
  }
  if (host.empty()) return false;
  int number = -1;
  // An empty port after ':' counts as none, leaving number at -1 for the default. The first-digit
  // test rejects a sign, which from_chars would accept for int, and numbers above 65535 fail.
  if (hasPort && !port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port[0] < '0' || port[0] > '9' || ec != std::errc() || end != port.data() + port.size() ||
        number > 65535)
      return false;
  }
  *o = makeOrigin(scheme, host, "", number);
  return true;
}

namespace {

// The authority of a Location as written ("" when it has none): after "scheme://" or "//", up to
// the first '/', '?' or '#'.
std::string_view authorityOf(std::string_view location) {
  std::string scheme = schemeOf(location);
  std::string_view rest = location.substr(scheme.empty() ? 0 : scheme.size() + 1);
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool isDelimiter(int c) {
  return c == ':' || c == '/' || c == '?' || c == '#' || c == '[' || c == ']' || c == '@' || c == '\\';
}

// What in an authority makes readers disagree on where it ends or which host it names: parsers
// differ on each of these, and no server of ours needs any of them. nullptr when there is none.
const char* authorityFault(std::string_view a) {
  // Checks run in a fixed order: control bytes, space, backslash, percent-encoded delimiter, then
  // '@'. The first one found is the reason given.
  for (char c : a) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "a control byte";
  }
  if (a.find(' ') != std::string_view::npos) return "a space";
  if (a.find('\\') != std::string_view::npos) return "a backslash";
  // An escape such as "%2f" or "%40" in the authority decodes to a delimiter and is refused.
  for (std::size_t i = 0; i + 2 < a.size(); ++i) {
    if (a[i] != '%') continue;
    int hi = text::hexValue(a[i + 1]), lo = text::hexValue(a[i + 2]);
    if (hi >= 0 && lo >= 0 && isDelimiter(hi * 16 + lo)) return "a percent-encoded delimiter";
  }
  if (a.find('@') != std::string_view::npos) return "user info";
  return nullptr;
}

std::string described(long status, std::string_view location) {
  return "(" + std::to_string(status) + " to \"" + std::string(location) + "\")";
}

RedirectStep refused(std::string reason) { return {RedirectStep::Action::Refuse, std::move(reason)}; }

}  // namespace

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RedirectStep redirectStep(const Hop& h) {
  // Checks run in order, and the first one that fails gives the reason; what reads like (302 to
  // "/x").
  const std::string what = described(h.status, h.location);
  if (const char* fault = authorityFault(authorityOf(h.location)))
    return refused("refused a redirect to an address whose authority holds " + std::string(fault) + " " +
                   what);
  if (!h.targetRead) return refused("refused a redirect to a URL that does not read " + what);
  if (h.to.scheme != "http" && h.to.scheme != "https")
    return refused("refused a redirect to the unsupported protocol scheme \"" + h.to.scheme + "\" " + what);
  // The back end's reading decides; one that differs from the plain reading of the same text is
  // a form some other reader (a proxy, a log, the next library) would take elsewhere.
  Origin plain;
  // The Location is resolved against the request URL and read plainly. Failing to read, or an
  // origin unequal to the back end's, is refused.
  if (!originOf(resolveReference(h.url, h.location), &plain) || plain != h.to)
    return refused("refused a redirect to a URL that reads as two different origins " + what);
  // Only the https-to-http direction is refused; http to https is followed.
  if (h.from.scheme == "https" && h.to.scheme == "http")
    return refused("refused a redirect from https to http " + what);
  // 303 always turns into GET, and 301 and 302 do for any method but GET. The body check below is
  // reached only for 307 and 308, which keep the method and body.
  if (h.status == 303 || ((h.status == 301 || h.status == 302) && h.method != "GET"))
    return {RedirectStep::Action::FollowAsGet, ""};
  // A body under 307 or 308 may follow only to the same origin; without a body any origin is
  // followed.
  if ((h.status == 307 || h.status == 308) && h.hasBody && h.from != h.to)
    return refused("refused to send the request body to another origin " + what);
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
  // The fragment is taken off first, so a '#' never ends another part.
  std::size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  // A scheme is a letter and letters, digits, '+', '-' or '.' before the colon: "\\h:9" has none.
  if (std::size_t n = schemeOf(s).size(); n > 0) {
    p.scheme = s.substr(0, n);
    p.hasScheme = true;
    s = s.substr(n + 1);
  }
  if (s.substr(0, 2) == "//") {
    s = s.substr(2);
    // The authority ends at '/' or '?'; the '#' is already gone.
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
  // Example: "/a/b/../c/./d" becomes "/a/c/d". "/a" and "/b" are copied, "/../" drops "/b", "/c"
  // is copied, "/./" shrinks to "/", and "/d" is copied.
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
      // Removes out's last segment with its slash; at the root out simply stays empty.
      std::size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // An ordinary segment is copied with its leading '/' up to the next '/'.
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
  // The fragment is never written back, and "://" is always written, even for an empty authority.
  std::string r(scheme);
  r.append("://").append(authority).append(path);
  if (hasQuery) r.append("?").append(query);
  return r;
}

}  // namespace

std::string resolveReference(std::string_view base, std::string_view reference) {
  Parts r = split(reference);
  Parts b = split(base);
  // A scheme with no authority keeps its path and query as written, with dot segments removed.
  if (r.hasScheme && !r.hasAuthority) {
    // "http:h/x" has no authority: writing one in would make up a host.
    std::string out = std::string(r.scheme) + ":" + removeDots(r.path);
    if (r.hasQuery) out.append("?").append(r.query);
    return out;
  }
  if (r.hasScheme) return join(r.scheme, r.authority, removeDots(r.path), r.hasQuery, r.query);
  if (r.hasAuthority) return join(b.scheme, r.authority, removeDots(r.path), r.hasQuery, r.query);
  // An empty reference path keeps the base path. The query is the reference's when it has one,
  // else the base's.
  if (r.path.empty()) {
    return join(b.scheme, b.authority, b.path, r.hasQuery || b.hasQuery, r.hasQuery ? r.query : b.query);
  }
  if (r.path[0] == '/') return join(b.scheme, b.authority, removeDots(r.path), r.hasQuery, r.query);
  std::string merged;
  if (b.hasAuthority && b.path.empty()) {
    merged = "/";
  } else {
    std::size_t slash = b.path.rfind('/');
    // A base path with no slash contributes nothing to the merge.
    if (slash != std::string_view::npos) merged = std::string(b.path.substr(0, slash + 1));
  }
  merged.append(r.path);
  return join(b.scheme, b.authority, removeDots(merged), r.hasQuery, r.query);
}

}  // namespace client
