#include "mcp/places.h"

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
  for (auto q = queue_.begin(); q != queue_.end(); ++q) {
    if (*q != it->second) continue;
    queue_.erase(q);
    pending_.erase(it);
    break;
  }
  cv_.notify_all();
}

void Places::cancelAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [key, job] : pending_) job->cancelled = true;
  cv_.notify_all();
}

bool Places::sleepUntil(const Job& job, std::chrono::steady_clock::time_point t) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_until(lock, t, [this, &job] { return job.cancelled.load() || closing_; });
}

// Hands the first queued calls to the free places, lowest first (so that calls one after another
// keep one connection); called with the mutex held.
void Places::dispatch() {
  for (Place& p : places_) {
    while (p.job == nullptr && !queue_.empty()) {
      std::shared_ptr<Job> job = queue_.front();
      queue_.pop_front();
      // A call that has not begun when the input ended is given up with the rest of the session
      // when its row says so (a wait).
      if (closing_ && job->tool->dropAtEnd) {
        pending_.erase(job->key);
        continue;
      }
      p.job = job;
    }
  }
  cv_.notify_all();
}

void Places::work(Place& place) {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this, &place] { return place.job != nullptr || stopping_; });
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
    }
    if (!cancelled && o.kind != Outcome::Kind::Abandoned) answer_(*job, o);
  }
}

bool Places::finish(bool drain, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  closing_ = true;
  if (!drain) {
    for (const auto& job : queue_) pending_.erase(job->key);
    queue_.clear();
  }
  dispatch();
  bool idle = cv_.wait_for(lock, bound, [this] { return pending_.empty(); });
  if (!idle) return false;
  stopping_ = true;
  cv_.notify_all();
  return true;
}

void Places::join() {
  for (Place& p : places_) p.thread.join();
}

}  // namespace mcp
