#pragma once
// The places where tool calls run beside each other, and the queue of the calls waiting for one.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/request.h"
#include "mcp/calls.h"
#include "mcp/tools.h"

namespace mcp {

// How many tool calls run at once; the next ones wait in order.
inline constexpr std::size_t PlaceCount = 4;

// One tools/call waiting for a place or running in one.
struct Job {
  Value id;
  std::string key;
  const ToolSpec* tool = nullptr;
  Value args;
  Value progressToken;
  bool modern = false;                 // asked in the per-request form
  std::atomic<bool> cancelled{false};  // set under the places' mutex, read by the transfer too
};

// The places, each a thread and the request handle whose connections its calls keep, and the queue.
class Places {
 public:
  // Runs a job on a place, its exchanges on handle.
  using Run = std::function<Outcome(client::Handle* handle, const std::shared_ptr<Job>& job)>;
  // Answers a job that ran and was not cancelled, after its place is free again.
  using Answer = std::function<void(const Job& job, const Outcome& o)>;

  Places(Run run, Answer answer) : run_(std::move(run)), answer_(std::move(answer)) {}
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  // Starts the places' threads.
  void start();
  // Queues the job; false when a call with its key is still queued or running.
  bool add(const std::shared_ptr<Job>& job);
  // Whether a call with the key is queued or running.
  bool pending(const std::string& key);
  // Cancels the call with the key: dropped when still queued, its flag set when running.
  void cancel(const std::string& key);
  // Every call is given up: nobody reads the answers any more.
  void cancelAll();
  // Sleeps until t, or less when the job is cancelled or the session closes; false then.
  bool sleepUntil(const Job& job, std::chrono::steady_clock::time_point t);
  // Ends the session: the queued calls run when drain (waits aside) or are dropped; true when every
  // call ended within bound (the threads then end), false when one still runs.
  bool finish(bool drain, std::chrono::milliseconds bound);
  // Waits for the threads, after finish returned true.
  void join();

 private:
  // Where a call runs.
  struct Place {
    std::thread thread;
    client::Handle handle;
    std::shared_ptr<Job> job;  // guarded by mu_
  };
  void dispatch();
  void work(Place& place);

  Run run_;
  Answer answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::map<std::string, std::shared_ptr<Job>> pending_;  // queued or running, by key
  bool closing_ = false;
  bool stopping_ = false;  // the threads end
  std::array<Place, PlaceCount> places_;
};

}  // namespace mcp
