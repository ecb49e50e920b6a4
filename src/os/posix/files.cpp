#include "os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

#include "os/posix/walk.h"

namespace os {

namespace {

using posix::errnoText;
using posix::Place;
using posix::Walk;

// Leftover temporary files of an interrupted save older than this are removed by the next save.
constexpr std::time_t LeftoverAge = 60;

// Reads the open file to its end.
bool readAll(int fd, std::string* out) {
  std::string data;
  char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (ok) *out = std::move(data);
  return ok;
}

// True when a file of this owner and mode may be believed: ours or root's, and writable by
// neither its group nor others.
bool trustworthy(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the regular file the walk found at *at (path as the caller named it, for messages) and
// judges its owner and mode; on Read, *fd and *st are the open file's.
FileRead openFound(const Place& at, const std::string& path, int* fd, struct stat* st, std::string* err) {
  if (!at.exists) return FileRead::Missing;
  // A device is not even opened: opening some has effects of its own.
  if (!S_ISREG(at.st.st_mode)) {
    *err = path + ": not a regular file";
    return FileRead::Failed;
  }
  // O_NONBLOCK: should the entry turn into a FIFO after the walk looked, opening it still returns.
  int f = ::openat(at.dir, at.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (f < 0) {
    *err = errnoText(path, errno);
    return FileRead::Failed;
  }
  // The owner and mode are those of what was opened, so a swap after the walk changes nothing.
  FileRead got = FileRead::Read;
  if (::fstat(f, st) != 0 || !S_ISREG(st->st_mode)) {
    *err = path + ": not a regular file";
    got = FileRead::Failed;
  } else if (!trustworthy(*st)) {
    *err = path;
    got = FileRead::Untrusted;
  }
  if (got != FileRead::Read) {
    static_cast<void>(::close(f));
    return got;
  }
  *fd = f;
  return got;
}

// Reads the file the walk found; the rules of readOwnFile.
FileRead readFound(const Place& at, const std::string& path, std::string* out, struct stat* st,
                   std::string* err) {
  int fd = -1;
  FileRead got = openFound(at, path, &fd, st, err);
  if (got != FileRead::Read) return got;
  if (!readAll(fd, out)) {
    *err = errnoText(path, errno);
    got = FileRead::Failed;
  }
  if (::close(fd) != 0 && got == FileRead::Read) {
    *err = errnoText(path, errno);
    got = FileRead::Failed;
  }
  return got;
}

// Walks to path for reading: a way that passes a planted link or an open folder is not believed.
FileRead walkToRead(const std::string& path, Place* at, std::string* err) {
  Walk w = posix::walkTo(path, false, at, err);
  if (w == Walk::Found) return FileRead::Read;
  if (w == Walk::Missing) return FileRead::Missing;
  if (w == Walk::Failed) return FileRead::Failed;
  *err = path;
  return FileRead::Untrusted;
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Creates a fresh 0600 temporary file for name in dir (".NAME.tmp-XXXXXX", as mkstemp would);
// its descriptor, or -1 with errno.
int makeTemporary(int dir, const std::string& name, std::string* tmp) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix(6, 'X');
    for (char& c : suffix) c = letters[rd() % (sizeof letters - 1)];
    tmp->assign(1, '.').append(name).append(".tmp-").append(suffix);
    int fd = ::openat(dir, tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Writes data to a fresh 0600 file beside the entry at *at and renames it over the entry, both in
// the folder the walk holds open; on any failure the temporary file is removed and the entry is
// left as it was.
bool replaceFile(const Place& at, const std::string& data, std::string* err) {
  std::string tmp;
  int fd = makeTemporary(at.dir, at.name, &tmp);
  if (fd < 0) {
    *err = errnoText(at.shown, errno);
    return false;
  }
  int e = 0;
  if (!writeAll(fd, data)) e = errno;
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::renameat(at.dir, tmp.c_str(), at.dir, at.name.c_str()) != 0) e = errno;
  if (e != 0) {
    static_cast<void>(::unlinkat(at.dir, tmp.c_str(), 0));
    *err = errnoText(at.shown, e);
    return false;
  }
  // The rename is in place; syncing the folder only makes it survive a crash sooner, so a failure
  // here does not undo the save.
  int dfd = ::openat(at.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    static_cast<void>(::fsync(dfd));
    static_cast<void>(::close(dfd));
  }
  return true;
}

// Removes the temporary files that interrupted saves of name left in dir (".NAME.tmp-XXXXXX",
// regular files older than a minute); a younger one may belong to a save still running.
void removeLeftovers(int dir, const std::string& name) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    static_cast<void>(::close(fd));
    return;
  }
  const std::string prefix = "." + name + ".tmp-";
  std::time_t cutoff = std::time(nullptr) - LeftoverAge;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view entry = e->d_name;
    if (entry.size() != prefix.size() + 6 || entry.substr(0, prefix.size()) != prefix) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime >= cutoff) continue;
    static_cast<void>(::unlinkat(::dirfd(d), e->d_name, 0));
  }
  static_cast<void>(::closedir(d));
}

}  // namespace

FileRead readOwnFile(const std::string& path, std::string* out, std::string* err) {
  Place at;
  FileRead got = walkToRead(path, &at, err);
  if (got != FileRead::Read) return got;
  struct stat st {};
  return readFound(at, path, out, &st, err);
}

bool holdsExactly(const std::string& path, const std::string& data) {
  Place at;
  std::string content, err;
  struct stat st {};
  if (walkToRead(path, &at, &err) != FileRead::Read ||
      readFound(at, path, &content, &st, &err) != FileRead::Read) {
    return false;
  }
  return (st.st_mode & 07777) == 0600 && st.st_uid == ::geteuid() && content == data;
}

Save replaceAtomically(const std::string& path, const std::string& data, std::string* err,
                       bool (*ours)(const std::string& existing)) {
  Place at;
  switch (posix::walkTo(path, true, &at, err)) {
    case Walk::Found:
      break;
    case Walk::PlantedLink:
      return Save::PlantedLink;
    case Walk::OpenFolder:
      return Save::OpenFolder;
    case Walk::Missing:
    case Walk::Failed:
      return Save::Failed;
  }
  if (at.exists && !S_ISREG(at.st.st_mode)) {
    *err = at.shown;
    return Save::NotRegular;
  }
  if (ours != nullptr && at.exists) {
    std::string existing, why;
    struct stat st {};
    if (rejectsExisting(readFound(at, at.shown, &existing, &st, &why), existing, ours)) {
      *err = at.shown;
      return Save::NotOurs;
    }
  }
  if (!replaceFile(at, data, err)) return Save::Failed;
  removeLeftovers(at.dir, at.name);
  return Save::Done;
}

std::string userConfigFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config";
  return std::string(1, '.');
}

std::string joinPath(const std::string& folder, const std::string& name1, const std::string& name2) {
  std::filesystem::path p = std::filesystem::path(folder) / name1 / name2;
  return p.lexically_normal().string();
}

FileStamp stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  return FileStamp{true, static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                   std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                   std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace os
