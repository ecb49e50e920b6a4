#pragma once
// Whole small files: read without ever waiting on a FIFO or a device, and replaced atomically.
#include <string>

namespace config {

// How reading a file of ours went.
enum class FileRead {
  Read,       // *out holds its whole content
  Missing,    // there is none
  Failed,     // it is not a regular file or cannot be read; *err says why
  Untrusted,  // it belongs to neither the effective user nor root, or its group or others may write it
};

// Reads the whole regular file at path (the end of the links at it), believed only when it is ours
// or root's and no one else may write it; a FIFO or a device is never opened in a way that waits.
FileRead readOwnFile(const std::string& path, std::string* out, std::string* err);

// True when path (or the end of the links at it) is a regular file of ours, of mode 0600, whose
// content is exactly data: what replaceAtomically would leave, but for its times. False otherwise,
// and when anything cannot be looked at.
bool holdsExactly(const std::string& path, const std::string& data);

// Replaces the file at path (the end of a chain of symbolic links at it) with data: a 0600
// temporary file in the same folder, fsync, rename; missing folders are made 0700. Leftovers of
// interrupted saves older than a minute are removed afterwards. Refuses a link that another user
// (not root) planted in a world-writable sticky folder, and, when ours is given, an existing
// non-empty file whose content it rejects. False and *err on any failure or refusal, with the old
// file left as it was.
bool replaceAtomically(const std::string& path, const std::string& data, std::string* err,
                       bool (*ours)(const std::string& existing) = nullptr);

}  // namespace config
