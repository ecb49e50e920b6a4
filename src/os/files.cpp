// What both families' files share: the rule of what a save may replace.
#include "os/files.h"

namespace os {

bool refusesReplacing(const std::string& target, bool (*ours)(const std::string& existing),
                      std::string* err) {
  if (ours == nullptr) return false;
  std::string existing;
  FileRead got = readOwnFile(target, &existing, err);
  if (got == FileRead::Untrusted || (got == FileRead::Read && !existing.empty() && !ours(existing))) {
    *err = target + "：里面不是这个程序写的内容，不替换它";
    return true;
  }
  err->clear();
  return false;
}

}  // namespace os
