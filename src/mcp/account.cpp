/*
 * Keeps the configuration, reloaded only when the file's stamp changes, and the owner, cached per
 * server and token. Everything shared sits under mu_. owner lets one caller ask the service while
 * the others wait on asked_.
 */
#include "mcp/account.h"

#include "client/service.h"
#include "mcp/calls.h"

namespace mcp {

bool Account::get(config::cfg* c, std::string* err) {
  os::FileStamp now = os::stampOf(config::cfgPath());
  std::lock_guard<std::mutex> lock(mu_);
  // A failed load is cached too, until the stamp changes.
  if (!loaded_ || !(now == stamp_)) {
    ok_ = config::loadCfg(&cfg_, &err_);
    stamp_ = now;
    loaded_ = true;
  }
  *c = cfg_;
  *err = err_;
  return ok_;
}

std::string Account::owner(const config::cfg& c, const client::Scope* scope) {
  // A new server or token invalidates the cached owner.
  std::string key = c.Server + "\n" + c.Token;
  {
    std::unique_lock<std::mutex> lock(mu_);
    auto cancelled = [scope] {
      return scope != nullptr && scope->cancel != nullptr && scope->cancel->load();
    };
    asked_.wait(lock, [&] { return (ownerKnown_ && ownerKey_ == key) || !asking_ || cancelled(); });
    if (ownerKnown_ && ownerKey_ == key) return owner_;
    // Nothing is cached after a failed request, so the next call asks again.
    if (asking_) return "";  // cancelled while another call asks
    asking_ = true;
  }
  Value me;
  std::string err;
  bool got = c.doRequest("GET", client::service::MePath, nullptr, &me, &err, nullptr, scope);
  std::lock_guard<std::mutex> lock(mu_);
  asking_ = false;
  asked_.notify_all();
  if (!got) return "";
  ownerKnown_ = true;
  ownerKey_ = key;
  owner_ = ownerOf(me);
  return owner_;
}

void Account::wake() {
  // Taking the mutex orders the wake after the flag the waiter checks under it.
  std::lock_guard<std::mutex> lock(mu_);
  asked_.notify_all();
}

}  // namespace mcp
