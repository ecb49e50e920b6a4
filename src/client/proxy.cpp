/*
 * Decides whether a request goes through a proxy, and which one, from proxy variables read the way
 * libcurl reads them. readProxyEnv gathers the variables into a ProxyEnv. chooseProxy first asks
 * bypassesProxy whether no_proxy names the host, then picks the variable for the scheme, falls
 * back to all_proxy, and checks the proxy's scheme against the back end's list. bypassesProxy
 * compares address hosts with address and CIDR entries bit by bit, and name hosts with name
 * entries by domain suffix. parseProxy separately splits a proxy URL into host:port and decoded
 * credentials.
 */
#include "client/proxy.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "os/env.h"
#include "text/ascii.h"

namespace client {

namespace {

// %XX decoded, for the credentials of a proxy URL.
std::string percentDecoded(std::string_view s) {
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' is decoded only when two hex digits follow it, so "p%40ss" gives "p@ss" while "a%4" is
    // copied as is; a decoded byte may be any value, NUL included.
    if (s[i] == '%' && i + 2 < s.size() && text::hexValue(s[i + 1]) >= 0 && text::hexValue(s[i + 2]) >= 0) {
      r.push_back(static_cast<char>(text::hexValue(s[i + 1]) * 16 + text::hexValue(s[i + 2])));
      i += 2;
    } else {
      r.push_back(s[i]);
    }
  }
  return r;
}

// An IP address: 4 bytes, or 16 for IPv6.
struct Address {
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;
};

// Dotted-quad IPv4 only: no octal, no shortened forms, as the URL parsers hand a host on.
bool parseV4(std::string_view s, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    std::size_t end = part < 3 ? s.find('.') : s.size();
    if (end == std::string_view::npos || end == 0 || end > 3 || (end > 1 && s[0] == '0')) return false;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + end, value);
    if (ec != std::errc() || ptr != s.data() + end || value > 255) return false;
    out[part] = static_cast<std::uint8_t>(value);
    s.remove_prefix(part < 3 ? end + 1 : end);
  }
  return true;
}

// IPv6 with one "::" at most and an IPv4 tail allowed.
bool parseV6(std::string_view s, std::uint8_t* out) {
  std::array<std::uint16_t, 8> groups{};
  // n counts groups read; gap is the number of groups before "::", or -1 when there is none.
  int n = 0, gap = -1;
  std::size_t i = 0;
  if (s.substr(0, 2) == "::") {
    gap = 0;
    i = 2;
  } else if (s.empty() || s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    std::size_t end = s.find(':', i);
    std::string_view part = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (part.find('.') != std::string_view::npos) {
      std::uint8_t v4[4];
      // An IPv4 tail is taken only as the last part and only when two groups of room remain (n at
      // most 6).
      if (end != std::string_view::npos || n > 6 || !parseV4(part, v4)) return false;
      groups[n++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[n++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      break;
    }
    if (part.empty() || part.size() > 4 || n == 8) return false;
    unsigned value = 0;
    for (char c : part) {
      if (text::hexValue(c) < 0) return false;
      value = value * 16 + static_cast<unsigned>(text::hexValue(c));
    }
    groups[n++] = static_cast<std::uint16_t>(value);
    if (end == std::string_view::npos) break;
    i = end + 1;
    // A single trailing ':' fails. A trailing "::" passes: "1::" sets gap to 1 and ends the loop.
    if (i == s.size()) return false;
    if (s[i] == ':') {
      if (gap >= 0) return false;
      gap = n;
      ++i;
    }
  }
  // Without "::" exactly eight groups are needed. With it at most seven are allowed, since "::"
  // stands for at least one zero group.
  if (gap < 0 ? n != 8 : n > 7) return false;
  int tail = gap < 0 ? 0 : n - gap;
  for (int g = 0; g < 8; ++g) {
    // Groups before the gap keep their places, the tail moves to the end, and the rest are zero.
    // For "1::2": n=2, gap=1, tail=1; slot 0 takes groups[0], slot 7 takes groups[7-6]=groups[1],
    // and slots 1 to 6 are zero.
    int from = gap < 0 || g < gap ? g : g >= 8 - tail ? g - (8 - n) : -1;
    std::uint16_t v = from >= 0 ? groups[from] : 0;
    *out++ = static_cast<std::uint8_t>(v >> 8);
    *out++ = static_cast<std::uint8_t>(v & 0xff);
  }
  return true;
}

bool parseAddress(std::string_view s, Address* a) {
  // Brackets are stripped; any colon in what remains selects the IPv6 parser.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  a->v6 = s.find(':') != std::string_view::npos;
  return a->v6 ? parseV6(s, a->bytes.data()) : parseV4(s, a->bytes.data());
}

// Whether host lies in the range entry (an address, or address/bits); a malformed entry names none.
bool inRange(const Address& host, std::string_view entry) {
  std::size_t slash = entry.find('/');
  Address net;
  // An entry of the other address family never matches.
  if (!parseAddress(entry.substr(0, slash), &net) || net.v6 != host.v6) return false;
  int width = host.v6 ? 128 : 32;
  int bits = width;
  // Without "/bits" the whole width is compared, so a bare address names only itself. A count
  // outside 0..width, or trailing text after it, makes the entry name nothing.
  if (slash != std::string_view::npos) {
    std::string_view b = entry.substr(slash + 1);
    auto [ptr, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (b.empty() || ec != std::errc() || ptr != b.data() + b.size() || bits < 0 || bits > width)
      return false;
  }
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((host.bytes[i / 8] & mask) != (net.bytes[i / 8] & mask)) return false;
  }
  return true;
}

// Whether the name host is entry or lies under it.
bool underName(std::string_view host, std::string entry) {
  // One leading dot and any trailing dots are removed. ".example.com" then names example.com and
  // a.example.com but not badexample.com, because the byte before the suffix must be a dot.
  if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  while (!entry.empty() && entry.back() == '.') entry.pop_back();
  if (entry.empty()) return false;
  if (host == entry) return true;
  return host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
         host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

ProxyEnv readProxyEnv(const std::function<std::optional<std::string>(const char*)>& get,
                      bool namesIgnoreCase) {
  auto one = [&](const char* name) {
    std::optional<std::string> v = get(name);
    // An empty value counts as unset and gives a ProxyVar whose name is empty too.
    return v && !v->empty() ? ProxyVar{name, *v} : ProxyVar{};
  };
  auto first = [&](const char* lower, const char* upper) {
    ProxyVar v = one(lower);
    // The lower-case spelling wins whenever it is non-empty.
    return v.value.empty() ? one(upper) : v;
  };
  ProxyEnv e;
  // CGI is assumed when REQUEST_METHOD exists at all, even with an empty value.
  bool cgi = get("REQUEST_METHOD").has_value();
  if (!cgi || !namesIgnoreCase) e.http = one("http_proxy");
  if (!cgi) e.upperHttp = one("HTTP_PROXY");
  e.https = first("https_proxy", "HTTPS_PROXY");
  e.all = first("all_proxy", "ALL_PROXY");
  e.noProxy = first("no_proxy", "NO_PROXY");
  return e;
}

ProxyEnv proxyEnvironment() {
  return readProxyEnv(
      [](const char* name) {
        std::string v;
        // A false return from getEnv becomes nullopt, so the variable counts as unset.
        return os::getEnv(name, &v) ? std::optional<std::string>(v) : std::nullopt;
      },
      os::envNamesIgnoreCase());
}

bool chooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                 std::span<const std::string_view> usable, ProxyChoice* out, std::string* err) {
  *out = ProxyChoice{};
  // no_proxy is checked first and gives Direct, not System, even when no proxy variable is set.
  if (bypassesProxy(env.noProxy.value, host)) {
    out->route = ProxyRoute::Direct;
    return true;
  }
  // With no proxy variable set, route stays System from the reset above; no_proxy alone does not
  // count.
  if (env.http.value.empty() && env.upperHttp.value.empty() && env.https.value.empty() &&
      env.all.value.empty())
    return true;
  // Any scheme other than "https" reads http_proxy, then HTTP_PROXY. If the chosen one is empty,
  // all_proxy is used, and if that is empty too the route is Direct, because some other variable
  // is set.
  const ProxyVar* v = scheme == "https" ? &env.https : !env.http.value.empty() ? &env.http : &env.upperHttp;
  if (v->value.empty()) v = &env.all;
  if (v->value.empty()) {
    out->route = ProxyRoute::Direct;
    return true;
  }
  std::size_t sep = v->value.find("://");
  std::string proxyScheme = sep == std::string::npos ? "http" : text::asciiLower(v->value.substr(0, sep));
  if (std::find(usable.begin(), usable.end(), proxyScheme) == usable.end()) {
    std::string known;
    // The list of usable schemes is joined with ", " for the error line.
    for (std::string_view s : usable) known += (known.empty() ? "" : ", ") + std::string(s);
    *err = "unsupported proxy scheme \"" + proxyScheme + "\" in " + v->name + " (this client takes " + known +
           ")";
    return false;
  }
  out->route = ProxyRoute::Named;
  out->url = v->value;
  out->scheme = proxyScheme;
  out->variable = v->name;
  return true;
}

bool bypassesProxy(std::string_view noProxy, std::string_view host) {
  // The host is lowercased, its brackets stripped and any IPv6 zone dropped. Trailing dots are
  // removed only from colon-free hosts, so "Example.COM." compares as "example.com".
  std::string h = text::asciiLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // A zone names the interface, not the address.
  if (h.find(':') != std::string::npos && h.find('%') != std::string::npos) h.erase(h.find('%'));
  if (h.find(':') == std::string::npos) {
    while (!h.empty() && h.back() == '.') h.pop_back();
  }
  Address address;
  const bool isAddress = parseAddress(h, &address);
  std::size_t i = 0;
  while (i < noProxy.size()) {
    // Entries split at comma, space or tab. Consecutive separators give empty entries, which are
    // skipped.
    std::size_t end = noProxy.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = noProxy.size();
    std::string entry = text::asciiLower(noProxy.substr(i, end - i));
    i = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '[') {
      std::size_t close = entry.find(']');
      // Brackets around an IPv6 entry are removed and anything after ']' is kept, so "[fd00::]/8"
      // becomes "fd00::/8".
      if (close != std::string::npos) entry = entry.substr(1, close - 1) + entry.substr(close + 1);
    }
    Address ignored;
    // Any entry with a '/' counts as an address entry even when malformed, so it can never match
    // as a name.
    bool addressEntry = entry.find('/') != std::string::npos || parseAddress(entry, &ignored);
    // Address hosts are matched only against address entries, and names only against name entries.
    if (isAddress ? addressEntry && inRange(address, entry) : !addressEntry && underName(h, entry))
      return true;
  }
  return false;
}

bool parseProxy(std::string_view proxyUrl, ProxyServer* out, std::string* err) {
  std::string_view s = proxyUrl;
  std::size_t sep = s.find("://");
  if (sep != std::string_view::npos) s = s.substr(sep + 3);
  std::size_t slash = s.find_first_of("/?#");
  if (slash != std::string_view::npos) s = s.substr(0, slash);
  // The scheme and any path, query or fragment are cut off first. The last '@' ends the
  // credentials, and the password starts after their first ':'.
  std::size_t at = s.rfind('@');
  *out = ProxyServer{};
  if (at != std::string_view::npos) {
    std::string_view cred = s.substr(0, at);
    std::size_t colon = cred.find(':');
    out->user = percentDecoded(cred.substr(0, colon));
    if (colon != std::string_view::npos) out->password = percentDecoded(cred.substr(colon + 1));
    s = s.substr(at + 1);
  }
  std::size_t close = s.rfind(']');
  std::size_t colon = s.rfind(':');
  // A colon counts as the port separator only after any ']', so "[::1]" has no port while
  // "[::1]:8080" has 8080.
  bool hasPort = colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
  std::string_view host = hasPort ? s.substr(0, colon) : s;
  if (host.empty()) {
    *err = "proxy \"" + std::string(proxyUrl) + "\" names no host";
    return false;
  }
  out->hostPort =
      std::string(host) + ":" + (hasPort && colon + 1 < s.size() ? std::string(s.substr(colon + 1)) : "1080");
  return true;
}

}  // namespace client
