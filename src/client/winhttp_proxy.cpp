#include "client/winhttp_proxy.h"

#include <map>
#include <mutex>

#include "client/winhttp_api.h"
#include "os/env.h"
#include "os/windows/wide.h"

namespace client {

namespace {

using os::widen;

// The session keys: "" for the direct session, AutomaticKey for the system's automatic proxy,
// "\x02" + proxy list + "\n" + bypass list for a named proxy, and ScriptKey for the one session
// that runs the user's auto-configuration script.
const std::string DirectKey;
const std::string AutomaticKey = "\x01system";
const std::string ScriptKey = "\x03script";

// The current user's proxy settings, read once for the run.
struct UserSettings {
  bool autoDetect = false;
  std::wstring scriptUrl, proxy, bypass;
};

// Everything here is the run's and shared by the agent mode's threads.
std::mutex mu;
const WinHttpApi* api = nullptr;
// One session per route for the whole run: its pool keeps connections alive between the polls of
// watch. A named proxy is the session's, not the request's, since Wine's WinHTTP takes it only there.
std::map<std::string, HINTERNET> sessions;
bool automaticRefused = false;
bool settingsRead = false;
UserSettings settings;
// What the script gave per scheme and host: a script is run once per origin, since auto-detection
// may wait seconds for the network.
std::map<std::string, std::pair<std::wstring, std::wstring>> scriptAnswers;

std::wstring taken(LPWSTR s) {
  std::wstring r = s != nullptr ? std::wstring(s) : std::wstring();
  if (s != nullptr) GlobalFree(s);
  return r;
}

// The session for key, opened with access (and the proxy and bypass lists, for a named proxy) at
// its first use; nullptr when WinHTTP refuses it. Requests go through asynchronous sessions, whose
// requests a cancel can end under way (client/winhttp_transport); the script's session is the
// synchronous one that WinHttpGetProxyForUrl blocks on.
HINTERNET sessionFor(const std::string& key, DWORD access, const std::wstring& proxy = L"",
                     const std::wstring& bypass = L"") {
  auto found = sessions.find(key);
  if (found != sessions.end()) return found->second;
  const std::wstring agent = widen(std::string("quilbo-bot/") + QUILBO_VERSION);
  const DWORD flags = key == ScriptKey ? 0 : WINHTTP_FLAG_ASYNC;
  HINTERNET s = access == WINHTTP_ACCESS_TYPE_NAMED_PROXY
                    ? api->open(agent.c_str(), access, proxy.c_str(), bypass.c_str(), flags)
                    : api->open(agent.c_str(), access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, flags);
  if (s == nullptr) return nullptr;
  // HTTP/2 where the system has it; older systems speak HTTP/1.1 and refuse the option.
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  api->setOption(s, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
  sessions.emplace(key, s);
  return s;
}

void readUserSettings() {
  settingsRead = true;
#ifdef QUILBO_TEST_HOOKS
  // The tests' stand-in for a system without the automatic proxy whose user set a fixed one:
  // "PROXY" or "PROXY BYPASS".
  std::string fixed;
  if (os::getEnv("QUILBO_BOT_TEST_USER_PROXY", &fixed)) {
    automaticRefused = true;
    std::size_t space = fixed.find(' ');
    settings.proxy = widen(fixed.substr(0, space));
    if (space != std::string::npos) settings.bypass = widen(fixed.substr(space + 1));
    return;
  }
#endif
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG c{};
  if (api->userSettings(&c) == 0) return;  // none stored: direct
  settings.autoDetect = c.fAutoDetect != 0;
  settings.scriptUrl = taken(c.lpszAutoConfigUrl);
  settings.proxy = taken(c.lpszProxy);
  settings.bypass = taken(c.lpszProxyBypass);
}

// The session for a proxy list and bypass list (a variable's proxy, or the user's settings or their
// script's answer): one named-proxy session each; the direct one when the list is empty. nullptr
// and *reason when WinHTTP refuses it.
HINTERNET listedSession(const std::wstring& proxy, const std::wstring& bypass, std::string* reason) {
  HINTERNET s = proxy.empty() ? sessionFor(DirectKey, WINHTTP_ACCESS_TYPE_NO_PROXY)
                              : sessionFor("\x02" + os::narrow(proxy) + "\n" + os::narrow(bypass),
                                           WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy, bypass);
  if (s == nullptr) *reason = "WinHTTP: cannot open a session (error " + std::to_string(GetLastError()) + ")";
  return s;
}

// The proxy list and bypass list the user's auto-configuration script (named, or found by
// auto-detection) gives url, asked through the script's session; false when there is none or it
// cannot be run.
bool scriptProxy(HINTERNET session, const std::string& url, const std::string& origin, std::wstring* proxy,
                 std::wstring* bypass) {
  auto found = scriptAnswers.find(origin);
  if (found == scriptAnswers.end()) {
    WINHTTP_AUTOPROXY_OPTIONS o{};
    o.dwFlags = (settings.autoDetect ? WINHTTP_AUTOPROXY_AUTO_DETECT : 0) |
                (settings.scriptUrl.empty() ? 0 : WINHTTP_AUTOPROXY_CONFIG_URL);
    o.dwAutoDetectFlags =
        settings.autoDetect ? WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A : 0;
    o.lpszAutoConfigUrl = settings.scriptUrl.empty() ? nullptr : settings.scriptUrl.c_str();
    const std::wstring wurl = widen(url);
    WINHTTP_PROXY_INFO info{};
    BOOL ok = api->proxyForUrl(session, wurl.c_str(), &o, &info);
    // The script's server may ask for the user's domain login; it is offered only when asked.
    if (ok == 0 && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
      o.fAutoLogonIfChallenged = TRUE;
      ok = api->proxyForUrl(session, wurl.c_str(), &o, &info);
    }
    if (ok == 0) return false;
    std::wstring p = taken(info.lpszProxy), b = taken(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) p.clear();
    found = scriptAnswers.emplace(origin, std::make_pair(p, b)).first;
  }
  *proxy = found->second.first;
  *bypass = found->second.second;
  return true;
}

// The system's session: WinHTTP's automatic proxy (Windows 8.1 and later), else the user's
// settings: their script's answer for this origin, or their fixed proxy, or none.
HINTERNET systemSession(const std::string& url, const std::string& origin, std::string* reason) {
  if (!settingsRead) readUserSettings();
  if (!automaticRefused) {
    HINTERNET s = sessionFor(AutomaticKey, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY);
    if (s != nullptr) return s;
    // Older systems refuse the access type.
    automaticRefused = true;
  }
  std::wstring proxy, bypass;
  HINTERNET script = settings.autoDetect || !settings.scriptUrl.empty()
                         ? sessionFor(ScriptKey, WINHTTP_ACCESS_TYPE_NO_PROXY)
                         : nullptr;
  if (script != nullptr && scriptProxy(script, url, origin, &proxy, &bypass))
    return listedSession(proxy, bypass, reason);
  // No script, or none found or working: the fixed proxy of the settings, as browsers fall back.
  return listedSession(settings.proxy, settings.bypass, reason);
}

}  // namespace

bool winHttpRoute(const std::string& url, bool secure, const std::string& host, WinHttpRoute* out,
                  std::string* reason) {
  *out = WinHttpRoute{};
  ProxyChoice choice;
  if (!chooseProxy(proxyEnvironment(), secure ? "https" : "http", host, WinHttpProxySchemes, &choice, reason))
    return false;
  if (choice.route == ProxyRoute::Named && !parseProxy(choice.url, &out->named, reason)) return false;
  std::lock_guard<std::mutex> lock(mu);
  if (api == nullptr) api = winHttp(reason);
  if (api == nullptr) return false;
  const bool named = choice.route == ProxyRoute::Named;
  out->session = choice.route == ProxyRoute::System
                     ? systemSession(url, (secure ? "https://" : "http://") + host, reason)
                     : listedSession(named ? widen(out->named.hostPort) : L"", L"", reason);
  return out->session != nullptr;
}

void setProxyCredentials(HINTERNET request, const WinHttpRoute& route) {
  if (route.named.user.empty()) return;
  std::wstring user = widen(route.named.user), password = widen(route.named.password);
  // Given before any challenge, which WinHTTP may refuse; a proxy that then asks answers 407, and
  // that answer is what the user sees.
  BOOL accepted = api->setCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                      user.c_str(), password.c_str(), nullptr);
  static_cast<void>(accepted);
}

}  // namespace client
