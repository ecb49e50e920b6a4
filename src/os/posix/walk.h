#pragma once
// The way to a file, walked one component at a time from open folders, never following a link
// the kernel's protected_symlinks rule would refuse, whatever the host's setting.
#include <sys/stat.h>

#include <string>

namespace os::posix {

// What walking a path came to.
enum class Walk {
  Found,        // *at holds the open folder and the name in it (which may not exist yet)
  Missing,      // a folder on the way is missing or is not a folder (only when not making folders)
  Failed,       // a step failed; *err is the system's text after the path it concerns
  PlantedLink,  // *err: a link in a world-writable sticky folder, neither ours nor the folder owner's
  OpenFolder,   // *err: found, or to be made, in a world-writable folder without the sticky bit
};

// The folder that holds a path's file, open, and the file's entry in it.
struct Place {
  int dir = -1;         // the folder, open for the *at calls; closed with the Place
  std::string name;     // the entry's name in it; "." when the path names the folder itself
  std::string shown;    // the entry's path for messages: as given, or as reached through links
  bool exists = false;  // the entry is there; st is then its lstat
  struct stat st {};

  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place();
};

// Walks path to its last component, following the links at every component that the rule allows
// (a chain of at most 40), and, with makeFolders, making the missing folders 0700 on the way.
Walk walkTo(const std::string& path, bool makeFolders, Place* at, std::string* err);

// path followed by the system's text for the error e.
std::string errnoText(const std::string& path, int e);

}  // namespace os::posix
