#pragma once
// The account the agent mode acts as: the configuration, read again when its file changes, and
// its owner, learnt from the service once per login.
#include <condition_variable>
#include <mutex>
#include <string>

#include "client/request.h"
#include "config/cfg.h"
#include "os/files.h"

namespace mcp {

// The configuration and the owner, shared by every call.
class Account {
 public:
  // The configuration as the file now holds it (read again whenever the file changed, as after a
  // login in another terminal); false and *err when the file is not to be believed.
  bool get(config::cfg* c, std::string* err);

  // The owner of the account c is logged in as ("" when it has none or it cannot be learnt now),
  // asked in scope. One call asks at a time, so that calls beside each other ask once; one whose
  // scope's cancel flag is set while it waits stops waiting.
  std::string owner(const config::cfg& c, const client::Scope* scope);

  // Wakes the calls waiting for the owner, after a cancel flag was set, so that they see it at once.
  void wake();

 private:
  std::mutex mu_;
  std::condition_variable asked_;  // an answer about the owner came, or a call was cancelled
  bool asking_ = false;
  bool loaded_ = false;
  os::FileStamp stamp_;
  bool ok_ = false;
  config::cfg cfg_;
  std::string err_;
  bool ownerKnown_ = false;
  std::string ownerKey_, owner_;
};

}  // namespace mcp
