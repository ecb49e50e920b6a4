#pragma once
// The WinHTTP functions of the Windows back end, from winhttp.dll loaded at the first exchange:
// bound at start-up, WinHTTP (and what it pulls in) is most of what a command that sends nothing
// costs.
#include <windows.h>
#include <winhttp.h>

#include <string>

namespace client {

struct WinHttpApi {
  decltype(&WinHttpCloseHandle) closeHandle;
  decltype(&WinHttpConnect) connect;
  decltype(&WinHttpCrackUrl) crackUrl;
  decltype(&WinHttpGetIEProxyConfigForCurrentUser) userSettings;
  decltype(&WinHttpGetProxyForUrl) proxyForUrl;
  decltype(&WinHttpOpen) open;
  decltype(&WinHttpOpenRequest) openRequest;
  decltype(&WinHttpQueryHeaders) queryHeaders;
  decltype(&WinHttpReadData) readData;
  decltype(&WinHttpReceiveResponse) receiveResponse;
  decltype(&WinHttpSendRequest) sendRequest;
  decltype(&WinHttpSetCredentials) setCredentials;
  decltype(&WinHttpSetOption) setOption;
  decltype(&WinHttpSetStatusCallback) setStatusCallback;
  decltype(&WinHttpSetTimeouts) setTimeouts;
};

// The table, loaded at the first call from any thread; nullptr and *err (the same text each time)
// when winhttp.dll or a function of it is missing.
const WinHttpApi* winHttp(std::string* err);

}  // namespace client
