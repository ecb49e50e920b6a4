#pragma once
// Whole small files: read without ever waiting on a FIFO or a device, and replaced atomically.
#include <string>

namespace config {

// The whole content of the regular file at path. False when it is missing (*err empty), or is not a
// regular file, or cannot be read (*err says why); a FIFO or a device is never opened in a way that
// waits.
bool readRegularFile(const std::string& path, std::string* out, std::string* err);

// Replaces the file at path (the end of a chain of symbolic links at it) with data: a 0600
// temporary file in the same folder, fsync, rename; missing folders are made 0700. Leftovers of
// interrupted saves older than a minute are removed afterwards. False and *err on any failure,
// with the old file left as it was.
bool replaceAtomically(const std::string& path, const std::string& data, std::string* err);

}  // namespace config
