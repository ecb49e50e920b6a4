#pragma once
// The inbox requests held until a message comes to their user: a list per user, woken after each
// commit, and the bounds on how many may be held for one token and in all.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace server {

class Waiters {
 public:
  // How many requests one token may have held at once; a further one is answered at once.
  static constexpr std::size_t PerToken = 4;

  // Sets how many requests may be held in all; before serving.
  void setBound(std::size_t total) { bound_ = total; }
  // The bound in all.
  std::size_t bound() const { return bound_; }
  // Holds a request of userId under token: wake is called (on the committing thread, so it must
  // only hand the news on) after each message to userId until leave. 0, and nothing held, when
  // the token or the server has reached its bound; otherwise the ticket to leave with.
  std::uint64_t enter(std::int64_t userId, const std::string& token, std::function<void()> wake);
  // Ends the hold of a ticket from enter; 0 is ignored.
  void leave(std::uint64_t ticket);
  // Calls the wake of every request held for userId.
  void wake(std::int64_t userId);
  // How many requests are held now.
  std::size_t held() const;

 private:
  struct Entry {
    std::int64_t userId = 0;
    std::string token;
    std::function<void()> wake;
  };
  mutable std::mutex mu_;
  std::size_t bound_ = 0;
  std::uint64_t last_ = 0;                                       // under mu_
  std::map<std::uint64_t, Entry> entries_;                       // under mu_
  std::unordered_multimap<std::int64_t, std::uint64_t> byUser_;  // under mu_
  std::unordered_map<std::string, std::size_t> perToken_;        // under mu_
};

}  // namespace server
