#pragma once
// Whole small files: read without ever waiting on a FIFO or a device, and replaced atomically; the
// per-user configuration folder; what tells a changed file from an unchanged one. Paths are UTF-8.
#include <cstdint>
#include <string>

namespace os {

// How reading a file of ours went.
enum class FileRead {
  Read,       // *out holds its whole content
  Missing,    // there is none
  Failed,     // it is not a regular file or cannot be read; *err says why
  Untrusted,  // it belongs to neither the effective user nor root (Windows: the user, the
              // administrators or the system), or its group or others may write it (POSIX; Windows:
              // its access list lets anyone else write it, though another owner's file is believed
              // when its list is the user's alone, as in a redirected AppData), or the way to it
              // passes a planted link or a folder anyone may write (POSIX, see Save)
};

// Reads the whole regular file at path (the end of the links at it), believed only when it is ours
// or root's and no one else may write it; a FIFO or a device is never opened in a way that waits.
FileRead readOwnFile(const std::string& path, std::string* out, std::string* err);

// True when path (or the end of the links at it) is a regular file of ours, of mode 0600 where the
// system has modes, whose content is exactly data: what replaceAtomically would leave, but for its
// times. False otherwise, and when anything cannot be looked at. Windows: 0600 is an access list
// that grants no one but the user, SYSTEM and the Administrators anything.
bool holdsExactly(const std::string& path, const std::string& data);

// How replaceAtomically went. All but Done leave what was there as it was; *err then holds the
// system's text (Failed) or the path the refusal is about (the others).
enum class Save {
  Done,         // the file holds the data
  Failed,       // a step failed
  NotOurs,      // the file is not empty and the rule given rejects it, or readOwnFile does not believe it
  PlantedLink,  // a link on the way lies in a world-writable sticky folder and belongs to neither the
                // user nor the folder's owner, or belongs to another user (not root) and lies in a
                // folder that neither the user nor root owns (POSIX)
  OpenFolder,   // something on the way lies, or would be made, in a world-writable folder that is not
                // sticky, where anyone could have put it (POSIX)
  NotRegular,   // the file is there and is not a regular file: a folder, a FIFO, a socket, a device, a
                // reparse point that is not a file's link
};

// Replaces the file at path (the end of a chain of symbolic links at it) with data: a 0600
// temporary file in the same folder, flushed to the disk, then moved over path; missing folders are
// made 0700. Leftovers of interrupted saves older than a minute are removed afterwards. On POSIX
// every component of the path is opened in turn without following links, so each link is judged
// where it lies and the move happens in the very folder that was judged. Refuses what Save names,
// and, when ours is given, an existing non-empty file whose content it rejects or that readOwnFile
// does not believe. Windows: 0600 and 0700 are a protected access list of the user, SYSTEM and
// the Administrators; a move that a held file fails is tried again for about a second; a link
// whose end is not there is refused.
Save replaceAtomically(const std::string& path, const std::string& data, std::string* err,
                       bool (*ours)(const std::string& existing) = nullptr);

// Whether a save, given the rule ours, must leave alone the file that reading found (got, with its
// content existing): ours is given and the file is not believed, or not empty and rejected by it.
bool rejectsExisting(FileRead got, const std::string& existing, bool (*ours)(const std::string& existing));

// replaceAtomically's rule for the file at target as readOwnFile finds it: true and *err (target)
// when rejectsExisting says so.
bool refusesReplacing(const std::string& target, bool (*ours)(const std::string& existing), std::string* err);

// The per-user configuration folder (POSIX: $XDG_CONFIG_HOME when absolute, else $HOME/.config;
// Windows: %AppData%); "." when the environment names none.
std::string userConfigFolder();

// folder, then each name, joined with the platform's separator and made lexically normal.
std::string joinPath(const std::string& folder, const std::string& name1, const std::string& name2);

// What changes when a file is replaced or rewritten: its identity, size and times (changedNs: the
// change time of content or metadata, st_ctime or FILE_BASIC_INFO.ChangeTime).
struct FileStamp {
  bool exists = false;
  std::uint64_t id = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0, changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at path (following links); exists false when it cannot be looked at.
FileStamp stampOf(const std::string& path);

}  // namespace os
