#include "mcp/account.h"

#include <chrono>

#include "client/service.h"
#include "mcp/calls.h"

namespace mcp {

bool Account::get(config::cfg* c, std::string* err) {
  os::FileStamp now = os::stampOf(config::cfgPath());
  std::lock_guard<std::mutex> lock(mu_);
  if (!loaded_ || !(now == stamp_)) {
    ok_ = config::loadCfg(&cfg_, &err_);
    stamp_ = now;
    loaded_ = true;
  }
  *c = cfg_;
  *err = err_;
  return ok_;
}

std::string Account::owner(const config::cfg& c) {
  std::string key = c.Server + "\n" + c.Token;
  {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (ownerKnown_ && ownerKey_ == key) return owner_;
      if (!asking_) break;
      if (c.Cancel != nullptr && c.Cancel->load()) return "";
      asked_.wait_for(lock, std::chrono::milliseconds(50));
    }
    asking_ = true;
  }
  Value me;
  std::string err;
  bool got = c.doRequest("GET", client::service::MePath, nullptr, &me, &err);
  std::lock_guard<std::mutex> lock(mu_);
  asking_ = false;
  asked_.notify_all();
  if (!got) return "";
  ownerKnown_ = true;
  ownerKey_ = key;
  owner_ = ownerOf(me);
  return owner_;
}

}  // namespace mcp
