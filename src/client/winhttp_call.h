#pragma once
// One request on an asynchronous WinHTTP session (Windows): each call on it is started, then waited
// for here up to the request's deadline and while its cancel flag stays clear. A call given up
// closes the request handle, the way Microsoft documents to end an asynchronous request under way,
// and returns at once; WinHTTP ends the call on its own threads.
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace client {

// What the request's callbacks hand back, shared by the caller and WinHTTP's threads. The
// callbacks hold a reference of their own until the handle's last callback, so that the buffers a
// call given up still writes into or reads from stay alive as long as WinHTTP may use them.
struct WinHttpPending {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;  // the call under way has completed
  DWORD error = 0;        // and failed with this code
  DWORD bytes = 0;        // what a read brought
  std::wstring headers;   // the request's header block, its body, and the read buffer
  std::string body, buf;
};

class WinHttpCall {
 public:
  // *request stays the caller's to close, unless a call given up closes it (it is nullptr then).
  WinHttpCall(HINTERNET* request, const std::atomic<bool>* cancel,
              std::chrono::steady_clock::time_point deadline);
  WinHttpCall(const WinHttpCall&) = delete;
  WinHttpCall& operator=(const WinHttpCall&) = delete;

  // Gives the request its callback and context; false and the error's code when WinHTTP refuses.
  bool listen(DWORD* error);
  // The context value WinHttpSendRequest is given.
  DWORD_PTR context() const { return context_; }
  WinHttpPending& pending() { return *pending_; }

  // Starts one call with start(handle) and waits for its completion; false and the error's code
  // when it fails, the flag stops it (ERROR_WINHTTP_OPERATION_CANCELLED) or its time runs out
  // (ERROR_WINHTTP_TIMEOUT). A flag set between two calls is seen before the next one starts.
  bool run(const std::function<bool(HINTERNET)>& start, DWORD* error);
  // Whether the flag stopped the request.
  bool fired() const { return fired_; }

 private:
  bool cancelled();
  bool giveUp(DWORD why, DWORD* error);
  HINTERNET* request_;
  const std::atomic<bool>* cancel_;
  std::chrono::steady_clock::time_point deadline_;
  std::shared_ptr<WinHttpPending> pending_;
  DWORD_PTR context_ = 0;
  bool fired_ = false;
};

}  // namespace client
