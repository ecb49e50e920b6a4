#pragma once
// The proxy of one request, from the environment as libcurl reads it, for a back end that is told
// its proxy per request (WinHTTP): http_proxy (and HTTP_PROXY outside CGI) for http, https_proxy or
// HTTPS_PROXY for https, all_proxy or ALL_PROXY for either, none for a host that no_proxy or
// NO_PROXY names.
#include <string>
#include <string_view>

namespace client {

// The proxy variables of the environment.
struct ProxyEnv {
  std::string http, https, all, noProxy;
  bool cgi = false;  // REQUEST_METHOD is set: HTTP_PROXY came from a request's Proxy header
  std::string upperHttp;
};

// The variables as the environment holds them now; under CGI on Windows, where http_proxy and
// HTTP_PROXY are one variable, neither.
ProxyEnv proxyEnvironment();

// The proxy URL for a request with scheme ("http" or "https") to host; "" for a direct one.
std::string proxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host);

// Whether the no_proxy list (names and domains separated by commas or blanks, "*" for every host,
// a leading dot optional) names host.
bool bypassesProxy(std::string_view noProxy, std::string_view host);

// A proxy URL taken apart for a client that wants "host:port" and the credentials apart.
struct ProxyServer {
  std::string hostPort;  // the port 1080 when none is written, as libcurl has it
  std::string user, password;
};

// False and *err when the URL names a scheme other than http, or no host.
bool parseProxy(std::string_view proxyUrl, ProxyServer* out, std::string* err);

}  // namespace client
