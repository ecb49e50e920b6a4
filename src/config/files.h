#pragma once
// Whole small files: read without ever waiting on a FIFO or a device, and replaced atomically.
#include <string>

namespace config {

// The whole content of the regular file at path. False when it is missing (*err empty), or is not a
// regular file, or cannot be read (*err says why); a FIFO or a device is never opened in a way that
// waits.
bool readRegularFile(const std::string& path, std::string* out, std::string* err);

// True when path (or the end of the links at it) is a regular file of ours, of mode 0600, whose
// content is exactly data: what replaceAtomically would leave, but for its times. False otherwise,
// and when anything cannot be looked at.
bool holdsExactly(const std::string& path, const std::string& data);

// Replaces the file at path (the end of a chain of symbolic links at it) with data: a 0600
// temporary file in the same folder, fsync, rename; missing folders are made 0700. Leftovers of
// interrupted saves older than a minute are removed afterwards. False and *err on any failure,
// with the old file left as it was.
bool replaceAtomically(const std::string& path, const std::string& data, std::string* err);

}  // namespace config
