#include "os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace os {

namespace {

// Leftover temporary files of an interrupted save older than this are removed by the next save.
constexpr std::time_t LeftoverAge = 60;

std::string errnoText(const std::string& path, int e) { return path + ": " + std::strerror(e); }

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

std::string parentOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates dir and its missing parents; only folders made here get their mode set to 0700.
bool makeFolders(const std::string& dir, std::string* err) {
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    std::string prefix = dir.substr(0, next);
    pos = next + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // mkdir's mode passes through the umask; the folder must end up owner-only whatever it is.
      if (::chmod(prefix.c_str(), 0700) != 0) {
        *err = errnoText(prefix, errno);
        return false;
      }
      continue;
    }
    int e = errno;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    *err = errnoText(prefix, e == EEXIST ? ENOTDIR : e);
    return false;
  }
  return true;
}

// True when a file of this owner and mode may be believed: ours or root's, and writable by
// neither its group nor others.
bool trustworthy(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// True when the link at path (link is its lstat) is one the kernel's protected_symlinks rule would
// not follow: its folder is world-writable and sticky, and the link is neither ours nor root's.
bool plantedLink(const std::string& path, const struct stat& link) {
  struct stat dir {};
  if (::stat(parentOf(path).c_str(), &dir) != 0) return false;
  bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return shared && link.st_uid != ::geteuid() && link.st_uid != 0;
}

// The file a save replaces: the path itself, or the end of the chain of symbolic links at it, so
// that the link stays and its target gets the new content.
bool resolveLinks(const std::string& path, std::string* target, std::string* err) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = p;
      return true;
    }
    // Whoever planted it could point it at any file of ours, which the save would then replace.
    if (plantedLink(p, st)) {
      *err = p + "：是别人放在公用文件夹里的符号链接，不跟着它写";
      return false;
    }
    std::string link(PATH_MAX, '\0');
    ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
    if (n < 0) {
      *err = errnoText(p, errno);
      return false;
    }
    link.resize(static_cast<std::size_t>(n));
    if (link.empty()) {
      *err = errnoText(p, ENOENT);
      return false;
    }
    p = link[0] == '/' ? link : parentOf(p).append("/").append(link);
  }
  *err = errnoText(path, ELOOP);
  return false;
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

// Writes data to a fresh 0600 file next to target and renames it over target; on any failure the
// temporary file is removed and target is left as it was.
bool replaceFile(const std::string& target, const std::string& data, std::string* err) {
  std::string dir = parentOf(target);
  std::size_t slash = target.find_last_of('/');
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = dir + "/." + name + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    *err = errnoText(target, errno);
    return false;
  }
  int e = 0;
  if (!writeAll(fd, data)) e = errno;
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.c_str());
    *err = errnoText(target, e);
    return false;
  }
  // The rename is in place; syncing the folder only makes it survive a crash sooner, so a failure
  // here does not undo the save.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    static_cast<void>(::fsync(dfd));
    static_cast<void>(::close(dfd));
  }
  return true;
}

// Removes the temporary files that interrupted saves of target left behind (".NAME.tmp-XXXXXX",
// regular files older than a minute); a younger one may belong to a save still running.
void removeLeftovers(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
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
  err->clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileRead::Missing;
    *err = errnoText(path, errno);
    return FileRead::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = path + ": not a regular file";
    return FileRead::Failed;
  }
  // O_NONBLOCK: should the path turn into a FIFO between the two looks, opening it still returns.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *err = errnoText(path, errno);
    return FileRead::Failed;
  }
  // The owner and mode are those of what was opened, so a swap after the first look changes nothing.
  FileRead got = FileRead::Read;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = path + ": not a regular file";
    got = FileRead::Failed;
  } else if (!trustworthy(st)) {
    *err = path;
    got = FileRead::Untrusted;
  } else if (!readAll(fd, out)) {
    *err = errnoText(path, errno);
    got = FileRead::Failed;
  }
  if (::close(fd) != 0 && got == FileRead::Read) {
    *err = errnoText(path, errno);
    got = FileRead::Failed;
  }
  return got;
}

bool holdsExactly(const std::string& path, const std::string& data) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 ||
      st.st_uid != ::geteuid() || static_cast<std::uintmax_t>(st.st_size) != data.size()) {
    return false;
  }
  std::string content, err;
  return readOwnFile(path, &content, &err) == FileRead::Read && content == data;
}

bool replaceAtomically(const std::string& path, const std::string& data, std::string* err,
                       bool (*ours)(const std::string& existing)) {
  std::string target;
  if (!resolveLinks(path, &target, err)) return false;
  if (refusesReplacing(target, ours, err)) return false;
  std::string dir = parentOf(target);
  if (!makeFolders(dir, err)) return false;
  if (!replaceFile(target, data, err)) return false;
  std::size_t slash = target.find_last_of('/');
  removeLeftovers(dir, slash == std::string::npos ? target : target.substr(slash + 1));
  return true;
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
