/*
 * Resolves every WinHTTP function the Windows back end calls from winhttp.dll into one WinHttpApi
 * table; winHttp hands that table out through os::loadOnce, which runs load at the first call.
 */
#include "client/winhttp_api.h"

#include "os/library.h"

namespace client {

namespace {

bool load(WinHttpApi* a, std::string* err) {
  void* lib = os::openLibrary("winhttp.dll", err);
  if (lib == nullptr) return false;
  // The && chain stops at the first name not found, leaving later pointers unset; the message
  // below does not say which one was missing.
  bool ok = os::findFunction(lib, "WinHttpCloseHandle", &a->closeHandle) &&
            os::findFunction(lib, "WinHttpConnect", &a->connect) &&
            os::findFunction(lib, "WinHttpCrackUrl", &a->crackUrl) &&
            os::findFunction(lib, "WinHttpGetIEProxyConfigForCurrentUser", &a->userSettings) &&
            os::findFunction(lib, "WinHttpGetProxyForUrl", &a->proxyForUrl) &&
            os::findFunction(lib, "WinHttpOpen", &a->open) &&
            os::findFunction(lib, "WinHttpOpenRequest", &a->openRequest) &&
            os::findFunction(lib, "WinHttpQueryHeaders", &a->queryHeaders) &&
            os::findFunction(lib, "WinHttpReadData", &a->readData) &&
            os::findFunction(lib, "WinHttpReceiveResponse", &a->receiveResponse) &&
            os::findFunction(lib, "WinHttpSendRequest", &a->sendRequest) &&
            os::findFunction(lib, "WinHttpSetCredentials", &a->setCredentials) &&
            os::findFunction(lib, "WinHttpSetOption", &a->setOption) &&
            os::findFunction(lib, "WinHttpSetStatusCallback", &a->setStatusCallback) &&
            os::findFunction(lib, "WinHttpSetTimeouts", &a->setTimeouts);
  if (!ok) *err = "winhttp.dll lacks a function the client needs";
  return ok;
}

}  // namespace

// Later callers get the same table, or nullptr with the same text, without loading again.
const WinHttpApi* winHttp(std::string* err) { return os::loadOnce(load, err); }

}  // namespace client
