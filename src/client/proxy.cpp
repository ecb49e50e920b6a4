#include "client/proxy.h"

#include "os/env.h"
#include "text/ascii.h"

namespace client {

namespace {

std::string firstSet(const char* a, const char* b) {
  std::string v = os::env(a);
  return v.empty() && b != nullptr ? os::env(b) : v;
}

// %XX decoded, for the credentials of a proxy URL.
std::string percentDecoded(std::string_view s) {
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && text::hexValue(s[i + 1]) >= 0 && text::hexValue(s[i + 2]) >= 0) {
      r.push_back(static_cast<char>(text::hexValue(s[i + 1]) * 16 + text::hexValue(s[i + 2])));
      i += 2;
    } else {
      r.push_back(s[i]);
    }
  }
  return r;
}

}  // namespace

ProxyEnv proxyEnvironment() {
  ProxyEnv e;
  e.http = os::env("http_proxy");
  e.upperHttp = os::env("HTTP_PROXY");
  e.https = firstSet("https_proxy", "HTTPS_PROXY");
  e.all = firstSet("all_proxy", "ALL_PROXY");
  e.noProxy = firstSet("no_proxy", "NO_PROXY");
  std::string ignored;
  e.cgi = os::getEnv("REQUEST_METHOD", &ignored);
  // Where http_proxy is HTTP_PROXY, a CGI program cannot tell its own setting from the request's
  // Proxy header, so neither is taken.
  if (e.cgi && os::envNamesIgnoreCase()) e.http.clear();
  return e;
}

std::string proxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host) {
  if (bypassesProxy(env.noProxy, host)) return "";
  std::string p;
  if (scheme == "https") {
    p = env.https;
  } else {
    p = !env.http.empty() ? env.http : env.cgi ? std::string() : env.upperHttp;
  }
  return p.empty() ? env.all : p;
}

bool bypassesProxy(std::string_view noProxy, std::string_view host) {
  std::string h = text::asciiLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.pop_back();
  std::size_t i = 0;
  while (i < noProxy.size()) {
    std::size_t end = noProxy.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = noProxy.size();
    std::string entry = text::asciiLower(noProxy.substr(i, end - i));
    i = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']')
      entry = entry.substr(1, entry.size() - 2);
    if (entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (h == entry) return true;
    if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
        h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool parseProxy(std::string_view proxyUrl, ProxyServer* out, std::string* err) {
  std::string_view s = proxyUrl;
  std::size_t sep = s.find("://");
  if (sep != std::string_view::npos) {
    std::string scheme = text::asciiLower(s.substr(0, sep));
    if (scheme != "http") {
      *err = "unsupported proxy scheme \"" + scheme + "\"";
      return false;
    }
    s = s.substr(sep + 3);
  }
  std::size_t slash = s.find_first_of("/?#");
  if (slash != std::string_view::npos) s = s.substr(0, slash);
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
