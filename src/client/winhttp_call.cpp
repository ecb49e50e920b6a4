/*
 * Drives one asynchronous WinHTTP request one call at a time. listen registers onStatus with a
 * heap-held reference to the shared pending state as its context, and it must succeed before run
 * is used. run clears that state, starts a call and waits on its condition variable until onStatus
 * marks it finished, the deadline passes or the cancel flag is seen. Giving up closes the request
 * handle.
 */
#include "client/winhttp_call.h"

#include "client/winhttp_api.h"

namespace client {

namespace {

using PendingRef = std::shared_ptr<WinHttpPending>;

// Loaded by the transport's first exchange, before any call.
const WinHttpApi* api() {
  std::string err;
  return winHttp(&err);
}

// Only the listed completions mark the call finished and wake the waiter. A READ_COMPLETE of
// length 0 leaves bytes at 0, which the reader takes as the body's end.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ref = reinterpret_cast<PendingRef*>(context);
  if (ref == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete ref;  // the handle's last callback
    return;
  }
  WinHttpPending& p = **ref;
  std::lock_guard<std::mutex> lock(p.mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      p.bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      p.error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      break;
    default:
      return;
  }
  p.finished = true;
  p.done.notify_all();
}

}  // namespace

WinHttpCall::WinHttpCall(HINTERNET* request, const std::atomic<bool>* cancel,
                         std::chrono::steady_clock::time_point deadline)
    : request_(request), cancel_(cancel), deadline_(deadline), pending_(std::make_shared<WinHttpPending>()) {}

bool WinHttpCall::listen(DWORD* error) {
  const WinHttpApi* a = api();
  if (a == nullptr) {
    *error = ERROR_PROC_NOT_FOUND;
    return false;
  }
  // This extra reference keeps the pending state alive for late callbacks. It is freed at
  // HANDLE_CLOSING, or right below if registration fails.
  auto* ref = new PendingRef(pending_);
  auto context = reinterpret_cast<DWORD_PTR>(ref);
  if (a->setOption(*request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) == 0 ||
      a->setStatusCallback(*request_, onStatus,
                           WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                           0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    *error = GetLastError();
    delete ref;  // no callback will come
    return false;
  }
  context_ = context;
  return true;
}

bool WinHttpCall::run(const std::function<bool(HINTERNET)>& start, DWORD* error) {
  if (cancelled()) return giveUp(ERROR_WINHTTP_OPERATION_CANCELLED, error);
  {
    std::lock_guard<std::mutex> lock(pending_->mu);
    // Each call starts from a cleared state, so the previous call's finished flag cannot end this
    // wait at once.
    pending_->finished = false;
    pending_->error = 0;
    pending_->bytes = 0;
  }
  if (!start(*request_)) {
    *error = GetLastError();
    return false;
  }
  std::unique_lock<std::mutex> lock(pending_->mu);
  while (!pending_->finished) {
    const auto now = std::chrono::steady_clock::now();
    if (cancelled() || now >= deadline_) {
      lock.unlock();
      // cancelled() runs first and sets fired_, so a set flag reports a cancel even when the
      // deadline has also passed.
      return giveUp(fired_ ? ERROR_WINHTTP_OPERATION_CANCELLED : ERROR_WINHTTP_TIMEOUT, error);
    }
    // Within 100 ms of the flag, as libcurl's progress callback on POSIX.
    auto until = deadline_;
    // Waits are cut to 50 ms only when there is a flag to poll. With the deadline 2 s away, each
    // wait ends at now+50ms and the flag is rechecked.
    if (cancel_ != nullptr && now + std::chrono::milliseconds(50) < until)
      until = now + std::chrono::milliseconds(50);
    pending_->done.wait_until(lock, until);
  }
  *error = pending_->error;
  return pending_->error == 0;
}

bool WinHttpCall::cancelled() {
  // fired_ stays set, so every later run gives up before starting.
  if (cancel_ != nullptr && cancel_->load()) fired_ = true;
  return fired_;
}

bool WinHttpCall::giveUp(DWORD why, DWORD* error) {
  if (*request_ != nullptr) {
    api()->closeHandle(*request_);
    *request_ = nullptr;
  }
  *error = why;
  return false;
}

}  // namespace client
