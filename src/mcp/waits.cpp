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

// The one poll of the inbox that answers every wait of a round: the messages from since on.
bool poll(const config::cfg& c, std::int64_t since, const Filter& f, Value* answer, std::string* err,
          long* status) {
  return steps::fetchInbox(c, since, f.shared && f.onlyFrom, f.from, answer, err, status);
}

// The answer as one wait reads it: the messages from its cursor's second on, and when the poll was
// not filtered for it, only those its from takes.
Value viewFor(const Value& answer, const Wait& w, bool filtered) {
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
  if (!now.is_null()) v["now"] = now;
  return v;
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
    for (const auto& [key, w] : waits_) round.push_back(w);
    abort_ = false;
    lock.unlock();
    nextPoll = Clock::now() + std::chrono::nanoseconds(options_.intervalNs);
    pollRound(round);
    lock.lock();
  }
}

void Waits::pollRound(std::vector<std::shared_ptr<Wait>>& round) {
  auto failAll = [this, &round](const Outcome& f) {
    for (const auto& w : round) {
      if (take(w->key)) answer_(*w, f);
    }
  };
  config::cfg c;
  std::string err;
  if (!account_.get(&c, &err)) return failAll(failedWith(err));
  if (c.Token.empty()) return failAll(failedWith(steps::NotLoggedIn));
  c.Handle = &handle_;
  c.Cancel = &abort_;
  // A wait without a cursor starts at the service's now, asked once for the waits that came together.
  std::int64_t serviceNow = -1;
  for (const auto& w : round) {
    if (w->placed) continue;
    if (serviceNow < 0) serviceNow = steps::serviceNow(c, nowSeconds());
    w->at = Cursor{serviceNow, 0};
    w->placed = true;
  }
  std::int64_t since = round.front()->at.second;
  for (const auto& w : round) since = std::min(since, w->at.second);
  Filter f = filterOf(round);
  Value answer;
  long status = 0;
  if (!poll(c, since, f, &answer, &err, &status)) {
    if (abort_.load()) return;
    return failAll(exchangeFailure(err, status));
  }
  std::string owner;
  bool ownerKnown = false;
  Clock::time_point now = Clock::now();
  for (const auto& w : round) {
    Page p = cutPage(viewFor(answer, *w, f.shared), w->at, w->limit);
    w->at = p.next;
    ++w->polls;
    if (!p.messages.empty()) {
      if (!ownerKnown) owner = account_.owner(c);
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
}

// The table's row names this handler; the server hands every wait to the shared loop instead.
Outcome runWaitForMessages(const CallContext&, const config::cfg&, const ToolSpec&, const Value&) {
  return failedWith("wait_for_messages is answered by the shared wait loop");
}

}  // namespace mcp
