#pragma once
// The proxy of each WinHTTP request (Windows): client/proxy's rule decides; when no proxy variable
// is set, the system's setting (WinHTTP's automatic proxy where the system has it, else the current
// user's settings, with their auto-configuration script or auto-detection).
#include <windows.h>
#include <winhttp.h>

#include <string>

#include "client/proxy.h"

namespace client {

// How one request goes out.
struct WinHttpRoute {
  HINTERNET session = nullptr;  // the run's session for this route (its proxy is the session's)
  ProxyServer named;            // a proxy a variable names: its credentials
};

// The route of a request to url, whose scheme and host WinHttpCrackUrl read as secure and host;
// false and *reason (one line, in English) when the proxy named cannot be used or no session opens.
bool winHttpRoute(const std::string& url, bool secure, const std::string& host, WinHttpRoute* out,
                  std::string* reason);

// Gives request the credentials of the named proxy, if it has any.
void setProxyCredentials(HINTERNET request, const WinHttpRoute& route);

}  // namespace client
