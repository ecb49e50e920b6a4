#pragma once
// Who may write our files on Windows: the access list a save gives what it creates, and whether an
// open file's owner and access list let it be believed, as modes and owners do on POSIX.
#include <windows.h>

namespace os {

// Security attributes for a file or folder that a save creates: a protected access list (nothing
// inherited) that grants the user, SYSTEM and the Administrators full access and no one else
// anything; a folder's entries are inherited by what is made in it. attributes() is nullptr (the
// system's default) when the user cannot be told.
class OwnerOnly {
 public:
  explicit OwnerOnly(bool folder);
  ~OwnerOnly();
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  // The attributes for CreateFileW or CreateDirectoryW, or nullptr.
  SECURITY_ATTRIBUTES* attributes() { return sa_.lpSecurityDescriptor == nullptr ? nullptr : &sa_; }

 private:
  SECURITY_ATTRIBUTES sa_{};
};

// Whether the open file may be believed: its access list lets no one but the user, SYSTEM and the
// Administrators write it (no list at all lets everyone), and one of them owns it, or another owner
// (a folder redirected to a server) has given it a list that grants the user alone. True on a
// volume that keeps no security (FAT).
bool believable(HANDLE f);

// Whether the open file is the user's and its access list grants no one but the user, SYSTEM and the
// Administrators anything, as OwnerOnly's does: what mode 0600 is on POSIX.
bool ownerOnly(HANDLE f);

}  // namespace os
