#include "mcp/waits.h"

#include <algorithm>
#include <ctime>

#include "steps/steps.h"
#include "steps/texts.h"
#include "text/casefold.h"
#include "text/utf8.h"

namespace mcp {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

Outcome failedWith(std::string text) {
  Outcome o;
  o.kind = Outcome::Kind::Failed;
  o.text = std::move(text);
  return o;
}

Outcome waited(const Page& p, bool timedOut) {
  Outcome o;
  o.structured = pageResult(p, "timedOut", timedOut);
  return o;
}

// The filter of the shared poll: the waits' own when they all have the same, so that the service
// filters as for a single wait; else none, and each wait filters the answer itself.
struct Filter {
  bool onlyFrom = false;
  std::string from;
  bool shared = true;
};

Filter filterOf(const std::vector<std::shared_ptr<Wait>>& round) {
  Filter f;
  f.onlyFrom = round.front()->onlyFrom;
  f.from = round.front()->from;
  for (const auto& w : round) {
    if (w->onlyFrom != f.onlyFrom || (w->onlyFrom && !text::equalFold(w->from, f.from))) {
      f.onlyFrom = false;
      f.shared = false;
      return f;
    }
  }
  return f;
}

// The answer as one wait reads it: the messages from its cursor's second on, and when the poll was
// not filtered for it, only those its from takes; the answer's now only when withNow.
Value viewFor(const Value& answer, const Wait& w, bool filtered, bool withNow) {
  Value v = Value::object();
  Value list = Value::array();
  const Value& all = json::member(answer, "messages");
  if (json::isList(all)) {
    for (const Value& m : all) {
      if (!m.is_object() || json::num(json::member(m, "at")) < w.at.second) continue;
      if (!filtered && w.onlyFrom && !text::equalFold(json::str(json::member(m, "from")), w.from)) continue;
      list.push_back(m);
    }
  }
  v["messages"] = list;
  const Value& now = json::member(answer, "now");
  if (withNow && !now.is_null()) v["now"] = now;
  const Value& next = json::member(answer, "next");
  if (!next.is_null()) v["next"] = next;
  return v;
}

// A wait's page of an answer after its id cursor. Every message in it is new to the wait, so none
// is skipped; and since such an answer's now does not bound what came before, the cursor's seconds
// stay at the last message handed on, which the since form can go on from exactly.
Page afterPage(const Value& answer, const Wait& w) {
  Page p = cutPage(viewFor(answer, w, false, false), Cursor{w.at.second, 0}, w.limit);
  if (p.next.second == w.at.second) p.next.handed += w.at.handed;
  return p;
}

}  // namespace

std::string Waits::fullText() {
  return std::to_string(MostWaits) +
         " waits are pending already, the most this server keeps at once: let one end or cancel one "
         "before starting another";
}

bool Waits::add(const std::shared_ptr<Wait>& w) {
  w->start = Clock::now();
  w->deadline = w->start + std::chrono::seconds(intArg(w->args, "timeout_seconds", 25));
  w->limit = intArg(w->args, "limit", 20);
  w->onlyFrom = w->args.contains("from");
  w->from = steps::targetName(text::trim(textArg(w->args, "from")));
  // The cursor was checked before the call came here.
  w->placed = w->args.contains("cursor") && parseCursor(text::trim(textArg(w->args, "cursor")), &w->at);
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_ || waits_.size() >= MostWaits) return false;
  waits_[w->key] = w;
  // A long poll that would outlast the new wait, or does not stand where it does, starts over.
  if (longPolling_ && (stream_.empty() || w->at.next != stream_ || w->deadline < pollEnds_)) abort_ = true;
  if (!running_) {
    // The loop's last thread has left its lock for good.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    thread_ = std::thread([this] { loop(); });
  }
  cv_.notify_all();
  return true;
}

bool Waits::pending(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  return waits_.count(key) != 0;
}

bool Waits::cancel(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (waits_.erase(key) == 0) return false;
  if (waits_.empty()) abort_ = true;
  cv_.notify_all();
  return true;
}

void Waits::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    waits_.clear();
    abort_ = true;
    cv_.notify_all();
    t = std::move(thread_);
  }
  account_.wake();
  if (t.joinable()) t.join();
}

// Takes the wait out to answer it; false when it was cancelled meanwhile.
bool Waits::take(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  return waits_.erase(key) != 0;
}

void Waits::loop() {
  Clock::time_point nextPoll = Clock::now();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopping_ || waits_.empty()) {
      running_ = false;
      return;
    }
    Clock::time_point now = Clock::now();
    bool pollNow = now >= nextPoll;
    Clock::time_point wake = nextPoll;
    // A wait at its end is answered from its last poll; one not polled yet is polled first.
    std::vector<std::shared_ptr<Wait>> ended;
    for (auto it = waits_.begin(); it != waits_.end();) {
      if (it->second->deadline > now) {
        wake = std::min(wake, it->second->deadline);
      } else if (it->second->polls == 0) {
        pollNow = true;
      } else {
        ended.push_back(it->second);
        it = waits_.erase(it);
        continue;
      }
      ++it;
    }
    if (!ended.empty()) {
      lock.unlock();
      for (const auto& w : ended) {
        Page p;
        p.next = w->at;
        answer_(*w, waited(p, true));
      }
      lock.lock();
      continue;
    }
    if (!pollNow) {
      cv_.wait_until(lock, wake);
      continue;
    }
    std::vector<std::shared_ptr<Wait>> round;
    Clock::time_point nearest = Clock::time_point::max();
    bool along = !stream_.empty();  // every wait stands where the loop's id cursor does
    for (const auto& [key, w] : waits_) {
      round.push_back(w);
      nearest = std::min(nearest, w->deadline);
      along = along && w->at.next == stream_;
    }
    // A wait at its end (a timeout of 0) is asked for without waiting on the server.
    int waitSeconds = 0;
    if (along && nearest > now) {
      auto left = std::chrono::ceil<std::chrono::seconds>(nearest - now).count();
      waitSeconds = static_cast<int>(std::clamp<std::int64_t>(left, 1, steps::LongestWait));
    }
    pollEnds_ = now + std::chrono::seconds(waitSeconds);
    longPolling_ = along;
    std::string after = along ? stream_ : "";
    abort_ = false;
    lock.unlock();
    Clock::time_point started = Clock::now();
    bool atOnce = pollRound(round, after, waitSeconds);
    nextPoll = atOnce ? Clock::now() : started + std::chrono::nanoseconds(options_.intervalNs);
    lock.lock();
    longPolling_ = false;
  }
}

bool Waits::pollRound(std::vector<std::shared_ptr<Wait>>& round, const std::string& after, int waitSeconds) {
  auto failAll = [this, &round](const Outcome& f) {
    for (const auto& w : round) {
      if (take(w->key)) answer_(*w, f);
    }
  };
  config::cfg c;
  std::string err;
  if (!account_.get(&c, &err)) {
    failAll(failedWith(err));
    return false;
  }
  if (c.Token.empty()) {
    failAll(failedWith(steps::NotLoggedIn));
    return false;
  }
  const client::Scope scope{&handle_, &abort_};
  // A wait without a cursor starts at the service's now, asked once for the waits that came together.
  std::int64_t serviceNow = -1;
  for (const auto& w : round) {
    if (w->placed) continue;
    if (serviceNow < 0) serviceNow = steps::serviceNow(c, nowSeconds(), &scope);
    w->at = Cursor{serviceNow, 0};
    w->placed = true;
  }
  // The one poll of the round: after the loop's id cursor when every wait stands there, else the
  // since form from the earliest wait's second.
  steps::InboxCursor from;
  from.since = round.front()->at.second;
  for (const auto& w : round) from.since = std::min(from.since, w->at.second);
  from.next = after;
  Filter f = after.empty() ? filterOf(round) : Filter{false, "", false};
  Value answer;
  long status = 0;
  if (!steps::fetchInboxFrom(c, from, waitSeconds, f.shared && f.onlyFrom, f.from, &answer, &err, &status,
                             &scope)) {
    if (abort_.load()) return true;  // for the waits left, or a new one the poll did not suit
    if (!after.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      stream_.clear();
    }
    failAll(exchangeFailure(err, status));
    return false;
  }
  std::string next = steps::nextOf(answer);
  if (!next.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    stream_ = next;
  }
  std::string owner;
  bool ownerKnown = false;
  Clock::time_point now = Clock::now();
  for (const auto& w : round) {
    Page p =
        after.empty() ? cutPage(viewFor(answer, *w, f.shared, true), w->at, w->limit) : afterPage(answer, *w);
    w->at = p.next;
    ++w->polls;
    if (!p.messages.empty()) {
      if (!ownerKnown) owner = account_.owner(c, &scope);
      ownerKnown = true;
      markOwner(&p.messages, owner);
      if (take(w->key)) answer_(*w, waited(p, false));
    } else if (now >= w->deadline) {
      if (take(w->key)) answer_(*w, waited(p, true));
    } else if (pending(w->key)) {
      auto s = std::chrono::duration_cast<std::chrono::seconds>(now - w->start).count();
      progress_(*w, w->polls, "no new messages after " + std::to_string(s) + " s");
    }
  }
  // The next poll goes at once when it may wait on the server: after the since form found the id
  // cursor, or after an answer that waited or brought messages (more may be queued).
  if (after.empty()) return !next.empty();
  const Value& list = json::member(answer, "messages");
  return steps::answerWaited(answer) || (json::isList(list) && !list.empty());
}

// The table's row names this handler; the server hands every wait to the shared loop instead.
Outcome runWaitForMessages(const CallContext&, const config::cfg&, const ToolSpec&, const Value&) {
  return failedWith("wait_for_messages is answered by the shared wait loop");
}

}  // namespace mcp
