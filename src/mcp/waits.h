#pragma once
// The pending wait_for_messages calls of the account, answered from one shared poll of the inbox
// on a thread and a kept-alive connection of their own, so that a wait holds no call place.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/request.h"
#include "mcp/account.h"
#include "mcp/calls.h"
#include "mcp/options.h"
#include "mcp/results.h"
#include "mcp/tools.h"

namespace mcp {

// How many waits may be pending at once.
inline constexpr std::size_t MostWaits = 64;

// One pending wait_for_messages call.
struct Wait : CallHead {
  using Clock = std::chrono::steady_clock;
  // Set when it is added, then the loop's own.
  bool placed = false;  // at is known (a cursor was given, or the service's now was asked)
  Cursor at;
  bool onlyFrom = false;
  std::string from;
  std::int64_t limit = 20;
  Clock::time_point start, deadline;
  std::int64_t polls = 0;
};

// The waits and the loop that polls for them while one is pending.
class Waits {
 public:
  // Answers a wait (its result, or its failure).
  using Answer = std::function<void(const Wait& w, const Outcome& o)>;
  // Reports how far a wait has come.
  using Progress = std::function<void(const Wait& w, std::int64_t progress, const std::string& message)>;

  Waits(const Options& options, Account& account, Answer answer, Progress progress)
      : options_(options), account_(account), answer_(std::move(answer)), progress_(std::move(progress)) {}
  ~Waits() { stop(); }
  Waits(const Waits&) = delete;
  Waits& operator=(const Waits&) = delete;

  // Takes the wait, whose arguments fit the tool's schema and cursor check, and starts the loop when
  // it is the only one; false when MostWaits are pending already.
  bool add(const std::shared_ptr<Wait>& w);
  // Whether a wait with the key is pending.
  bool pending(const std::string& key);
  // Ends the wait with the key without an answer; whether it was pending.
  bool cancel(const std::string& key);
  // Ends every wait without an answer and waits for the loop to end.
  void stop();
  // The text of the error result for a wait beyond MostWaits.
  static std::string fullText();

 private:
  void loop();
  bool take(const std::string& key);
  // Polls once for the waits of a round and answers those it ends: after the id cursor after
  // (waiting up to waitSeconds) or, when after is empty, in the since form; whether the next poll
  // should go at once.
  bool pollRound(std::vector<std::shared_ptr<Wait>>& round, const std::string& after, int waitSeconds);

  const Options& options_;
  Account& account_;
  Answer answer_;
  Progress progress_;
  client::Handle handle_;           // the loop's own kept-alive connection
  std::atomic<bool> abort_{false};  // ends the loop's exchange in flight (every wait gone)
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Wait>> waits_;  // by key
  std::thread thread_;
  std::string stream_;        // the id cursor up to which the loop has read, once the server offered one
  bool longPolling_ = false;  // the exchange in flight may wait on the server until pollEnds_
  std::chrono::steady_clock::time_point pollEnds_;
  bool running_ = false;   // the loop's thread runs
  bool stopping_ = false;  // no more waits are taken
};

}  // namespace mcp
