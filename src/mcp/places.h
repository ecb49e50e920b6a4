#pragma once
// The places where tool calls run beside each other, and the queue of the calls waiting for one.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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
struct Job : CallHead {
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
  // How the session ended for its calls: those dropped before they began, those still running.
  struct Ending {
    std::size_t notStarted = 0;
    std::size_t givenUp = 0;
  };
  // Ends the session: the queued calls are dropped and those running get bound to end; when every
  // one ended, the threads end too.
  Ending finish(std::chrono::milliseconds bound);
  // Waits for the threads, after finish returned true.
  void join();

 private:
  // Where a call runs.
  struct Place {
    std::thread thread;
    client::Handle handle;
    std::condition_variable cv;  // a job came, or the threads end
    std::shared_ptr<Job> job;    // guarded by mu_
  };
  void dispatch();
  void work(Place& place);

  Run run_;
  Answer answer_;
  std::mutex mu_;
  std::condition_variable idle_;  // a call ended
  std::deque<std::shared_ptr<Job>> queue_;
  std::map<std::string, std::shared_ptr<Job>> pending_;  // queued or running, by key
  bool stopping_ = false;                                // the threads end
  std::array<Place, PlaceCount> places_;
};

}  // namespace mcp
