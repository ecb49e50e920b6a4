#include "mcp/places.h"

#include <algorithm>

namespace mcp {

void Places::start() {
  for (Place& p : places_) p.thread = std::thread([this, &p] { work(p); });
}

bool Places::add(const std::shared_ptr<Job>& job) {
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_.count(job->key) != 0) return false;
  pending_[job->key] = job;
  queue_.push_back(job);
  dispatch();
  return true;
}

bool Places::pending(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.count(key) != 0;
}

void Places::cancel(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  it->second->cancelled = true;
  // A running call sees the flag in its transfer; a queued one is dropped here.
  auto q = std::find(queue_.begin(), queue_.end(), it->second);
  if (q == queue_.end()) return;
  queue_.erase(q);
  pending_.erase(it);
  idle_.notify_all();
}

void Places::cancelAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [key, job] : pending_) job->cancelled = true;
}

// Hands the first queued calls to the free places, lowest first (so that calls one after another
// keep one connection); called with the mutex held.
void Places::dispatch() {
  for (Place& p : places_) {
    while (p.job == nullptr && !queue_.empty()) {
      p.job = queue_.front();
      queue_.pop_front();
      // Only the place that takes the call is woken.
      p.cv.notify_one();
    }
  }
}

void Places::work(Place& place) {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      place.cv.wait(lock, [this, &place] { return place.job != nullptr || stopping_; });
      if (place.job == nullptr) return;
      job = place.job;
    }
    Outcome o = run_(&place.handle, job);
    bool cancelled = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled = job->cancelled.load();
      pending_.erase(job->key);
      // The place is free before the answer goes out, so that the call a host sends on reading it
      // finds this place, and its kept-alive connection, free.
      place.job = nullptr;
      dispatch();
      idle_.notify_all();
    }
    if (!cancelled && o.kind != Outcome::Kind::Abandoned) answer_(*job, o);
  }
}

Places::Ending Places::finish(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  Ending e;
  e.notStarted = queue_.size();
  for (const auto& job : queue_) pending_.erase(job->key);
  queue_.clear();
  if (!idle_.wait_for(lock, bound, [this] { return pending_.empty(); })) {
    e.givenUp = pending_.size();
    return e;
  }
  stopping_ = true;
  for (Place& p : places_) p.cv.notify_one();
  return e;
}

void Places::join() {
  for (Place& p : places_) p.thread.join();
}

}  // namespace mcp
