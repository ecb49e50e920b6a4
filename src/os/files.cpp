// What both families' files share: the rule of what a save may replace.
#include "os/files.h"

namespace os {

bool rejectsExisting(FileRead got, const std::string& existing, bool (*ours)(const std::string& existing)) {
  if (ours == nullptr) return false;
  return got == FileRead::Untrusted || (got == FileRead::Read && !existing.empty() && !ours(existing));
}

bool refusesReplacing(const std::string& target, bool (*ours)(const std::string& existing),
                      std::string* err) {
  if (ours == nullptr) return false;
  std::string existing;
  FileRead got = readOwnFile(target, &existing, err);
  if (rejectsExisting(got, existing, ours)) {
    *err = target;
    return true;
  }
  err->clear();
  return false;
}

}  // namespace os
