/*
 * Keeps the held inbox requests under one mutex. entries_ maps each ticket to its user, token and
 * wake; byUser_ indexes tickets by user for wake; perToken_ counts the holds of each token. enter
 * adds to all three, leave removes from all three, and wake only reads them.
 */
#include "server/waiters.h"

#include <utility>
#include <vector>

namespace server {

std::uint64_t Waiters::enter(std::int64_t userId, const std::string& token, std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked before perToken_[token], so a refusal by the total bound adds no count entry.
  if (entries_.size() >= bound_) return 0;
  std::size_t& mine = perToken_[token];
  if (mine >= PerToken) return 0;
  ++mine;
  // Tickets start at 1, which leaves 0 free to mean refused.
  std::uint64_t ticket = ++last_;
  entries_.emplace(ticket, Entry{userId, token, std::move(wake)});
  byUser_.emplace(userId, ticket);
  return ticket;
}

void Waiters::leave(std::uint64_t ticket) {
  if (ticket == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return;
  auto range = byUser_.equal_range(it->second.userId);
  for (auto u = range.first; u != range.second; ++u) {
    if (u->second == ticket) {
      byUser_.erase(u);
      break;
    }
  }
  auto t = perToken_.find(it->second.token);
  // The count is erased at zero, so perToken_ holds only tokens that still have requests held.
  if (t != perToken_.end() && --t->second == 0) perToken_.erase(t);
  entries_.erase(it);
}

void Waiters::wake(std::int64_t userId) {
  // The wakes only post to their connections' strands; they are called outside the lock all the
  // same, so that none can ever wait on it.
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto range = byUser_.equal_range(userId);
    for (auto u = range.first; u != range.second; ++u) {
      auto it = entries_.find(u->second);
      // The wakes are copied out, so a leave during the calls cannot destroy one while it runs.
      if (it != entries_.end()) wakes.push_back(it->second.wake);
    }
  }
  for (const auto& w : wakes) w();
}

std::size_t Waiters::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace server
