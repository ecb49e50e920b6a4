#pragma once
// The one proxy rule of both back ends: which proxy, if any, a request takes, from the variables
// as libcurl reads them (lower case first; the upper-case HTTP_PROXY too, but never under CGI),
// with no_proxy naming hosts, domains, "*", IP addresses and CIDR ranges. The back ends only apply
// the answer: libcurl is told the proxy (or none) and never reads the environment itself, WinHTTP
// opens its session for it or, when no variable is set, takes the system's setting.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace client {

// One proxy variable as found: its name as written and its value ("" when unset or empty).
struct ProxyVar {
  std::string name, value;
};

// The proxy variables of the environment, each the first non-empty of its two spellings.
struct ProxyEnv {
  ProxyVar http;       // http_proxy
  ProxyVar upperHttp;  // HTTP_PROXY outside CGI; empty under CGI
  ProxyVar https;      // https_proxy, else HTTPS_PROXY
  ProxyVar all;        // all_proxy, else ALL_PROXY
  ProxyVar noProxy;    // no_proxy, else NO_PROXY
};

// The variables read through get (nullopt for an unset name). When REQUEST_METHOD is set the
// program runs under CGI, where HTTP_PROXY comes from the request's Proxy header, so it is left out;
// where names ignore case (Windows) http_proxy is the same variable and is left out too.
ProxyEnv readProxyEnv(const std::function<std::optional<std::string>(const char*)>& get,
                      bool namesIgnoreCase);

// The variables as the environment holds them now.
ProxyEnv proxyEnvironment();

// How one request goes out.
enum class ProxyRoute {
  Direct,  // no proxy: no_proxy names the host, or the variables name none for this scheme
  Named,   // through the proxy a variable names
  System,  // no proxy variable is set at all: the system's own setting, where a back end has one
};

// The decision for one request.
struct ProxyChoice {
  ProxyRoute route = ProxyRoute::System;
  std::string url;       // Named: the proxy's URL as the variable holds it
  std::string scheme;    // Named: its scheme in lower case, "http" when none is written
  std::string variable;  // Named: the variable's name, for the failure line
};

// The proxy schemes libcurl speaks.
inline constexpr std::string_view CurlProxySchemes[] = {"http",    "https",  "socks4",
                                                        "socks4a", "socks5", "socks5h"};
// The proxy schemes WinHTTP speaks: it talks to a proxy in plain HTTP only.
inline constexpr std::string_view WinHttpProxySchemes[] = {"http"};

// Decides the proxy of a request with scheme ("http" or "https") to host, as the back end's own URL
// parser reads it (an IPv6 address in brackets or without, a zone after "%"). False and *err, one
// line naming the variable and the scheme, when the proxy named has a scheme not in usable.
bool chooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                 std::span<const std::string_view> usable, ProxyChoice* out, std::string* err);

// Whether the no_proxy list names host. Entries are separated by commas or blanks: "*" names every
// host; an IP address, or a CIDR range such as 10.0.0.0/8 or fd00::/8, names an address host in it;
// a name (a leading dot optional) names itself and every host under it. A name is never resolved, so
// an address entry never names a host given by name.
bool bypassesProxy(std::string_view noProxy, std::string_view host);

// A proxy URL taken apart for a client that wants "host:port" and the credentials apart.
struct ProxyServer {
  std::string hostPort;  // the port 1080 when none is written, as libcurl has it
  std::string user, password;
};

// False and *err when the URL names no host.
bool parseProxy(std::string_view proxyUrl, ProxyServer* out, std::string* err);

}  // namespace client
