// The walk opens each folder from the one before it, so that what is judged (a link's owner, a
// folder's mode) is what the next step uses: a name swapped meanwhile is never followed unjudged.
#include "os/posix/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

namespace os::posix {

namespace {

// As the kernel's own lookup limit.
constexpr int MaxLinks = 40;

// A folder opened only to look up names in it: no read permission is needed where the system can
// do without one.
#if defined(O_PATH)
constexpr int FolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int FolderFlags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() { reset(-1); }
  void reset(int next) {
    if (fd >= 0) static_cast<void>(::close(fd));
    fd = next;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// The components of p without empty ones and "."; a final "." stands for a path that names a
// folder ("a/", "a/.", "/").
std::deque<std::string> componentsOf(const std::string& p) {
  std::deque<std::string> out;
  std::size_t pos = 0;
  while (pos <= p.size()) {
    std::size_t next = p.find('/', pos);
    if (next == std::string::npos) next = p.size();
    std::string c = p.substr(pos, next - pos);
    if (!c.empty() && c != ".") out.push_back(std::move(c));
    pos = next + 1;
  }
  bool namesFolder = p.back() == '/' || p == "." || (p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0);
  if (namesFolder) out.emplace_back(".");
  return out;
}

std::string joined(const std::string& folder, const std::string& name) {
  std::string out = folder;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Anyone may add, remove or rename what is in such a folder.
bool openToAll(const struct stat& folder) {
  return (folder.st_mode & S_IWOTH) != 0 && (folder.st_mode & S_ISVTX) == 0;
}

// The protected_symlinks rule: in a world-writable sticky folder a link is followed only when it is
// ours or the folder owner's. Beyond it, a link that another user owns, in a folder that user (or
// any other but us and root) owns, is theirs to point anywhere: it is not followed either.
bool planted(const struct stat& folder, const struct stat& link) {
  uid_t me = ::geteuid();
  bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  if (shared && link.st_uid != me && link.st_uid != folder.st_uid) return true;
  auto trusted = [me](uid_t u) { return u == me || u == 0; };
  return !trusted(link.st_uid) && !trusted(folder.st_uid);
}

// Opens the folder a walk starts from: the root for an absolute path, else the working folder.
bool startAt(bool absolute, Fd* dir, std::string* shown, std::string* err) {
  const char* from = absolute ? "/" : ".";
  int fd = ::open(from, FolderFlags);
  if (fd < 0) {
    *err = errnoText(from, errno);
    return false;
  }
  dir->reset(fd);
  shown->assign(absolute ? 1 : 0, '/');
  return true;
}

bool readLink(int dir, const std::string& name, std::string* target) {
  std::string link(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(dir, name.c_str(), link.data(), link.size());
  if (n < 0) return false;
  link.resize(static_cast<std::size_t>(n));
  *target = std::move(link);
  return true;
}

// Makes the missing folder name in dir, owner-only whatever the umask, and looks at it.
bool makeFolder(int dir, const std::string& name, const std::string& entry, struct stat* st,
                std::string* err) {
  if (::mkdirat(dir, name.c_str(), 0700) == 0) {
    // The folder is ours in a folder others cannot rename in, so the name still means it.
    if (::fchmodat(dir, name.c_str(), 0700, 0) != 0) {
      *err = errnoText(entry, errno);
      return false;
    }
  } else if (errno != EEXIST) {
    *err = errnoText(entry, errno);
    return false;
  }
  if (::fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
    *err = errnoText(entry, errno);
    return false;
  }
  return true;
}

// Moves the walk to the folder above the one it holds.
bool climb(Fd* dir, std::string* shown, std::string* err) {
  *shown = joined(*shown, "..");
  int up = ::openat(dir->fd, "..", FolderFlags);
  if (up < 0) {
    *err = errnoText(*shown, errno);
    return false;
  }
  dir->reset(up);
  return true;
}

// Puts the components of the link name (in dir) before the rest of the walk; *absolute when the
// walk must start again from the root.
bool splice(int dir, const std::string& name, const std::string& entry, int* links,
            std::deque<std::string>* todo, bool* absolute, std::string* err) {
  std::string target;
  int e = 0;
  if (++*links > MaxLinks) {
    e = ELOOP;
  } else if (!readLink(dir, name, &target)) {
    e = errno;
  } else if (target.empty()) {
    e = ENOENT;
  }
  if (e != 0) {
    *err = errnoText(entry, e);
    return false;
  }
  std::deque<std::string> parts = componentsOf(target);
  todo->insert(todo->begin(), parts.begin(), parts.end());
  *absolute = target[0] == '/';
  return true;
}

void settle(Place* at, Fd* dir, std::string name, std::string shown, const struct stat* st) {
  at->dir = dir->release();
  at->name = std::move(name);
  at->shown = std::move(shown);
  at->exists = st != nullptr;
  if (st != nullptr) at->st = *st;
}

}  // namespace

std::string errnoText(const std::string& path, int e) { return path + ": " + std::strerror(e); }

Place::~Place() {
  if (dir >= 0) static_cast<void>(::close(dir));
}

Walk walkTo(const std::string& path, bool makeFolders, Place* at, std::string* err) {
  err->clear();
  if (path.empty()) {
    *err = errnoText(path, ENOENT);
    return makeFolders ? Walk::Failed : Walk::Missing;
  }
  Fd dir;
  std::string shown;
  if (!startAt(path[0] == '/', &dir, &shown, err)) return Walk::Failed;
  std::deque<std::string> todo = componentsOf(path);
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    bool last = todo.empty();
    struct stat folder {
    }, st{};
    if (name == ".." && !climb(&dir, &shown, err)) return Walk::Failed;
    if (::fstat(dir.fd, &folder) != 0) {
      *err = errnoText(shown, errno);
      return Walk::Failed;
    }
    if (name == "." || name == "..") {
      if (!last) continue;
      settle(at, &dir, ".", shown.empty() ? "." : shown, &folder);
      return Walk::Found;
    }
    std::string entry = joined(shown, name);
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      if (e != ENOENT) {
        *err = errnoText(entry, e);
        return Walk::Failed;
      }
      if (makeFolders && openToAll(folder)) {
        *err = entry;
        return Walk::OpenFolder;
      }
      if (last) {
        settle(at, &dir, name, links == 0 ? path : entry, nullptr);
        return Walk::Found;
      }
      if (!makeFolders) return Walk::Missing;
      if (!makeFolder(dir.fd, name, entry, &st, err)) return Walk::Failed;
    }
    // Whatever lies there, anyone could have put it there.
    if (openToAll(folder)) {
      *err = entry;
      return Walk::OpenFolder;
    }
    if (S_ISLNK(st.st_mode)) {
      if (planted(folder, st)) {
        *err = entry;
        return Walk::PlantedLink;
      }
      bool absolute = false;
      if (!splice(dir.fd, name, entry, &links, &todo, &absolute, err)) return Walk::Failed;
      if (absolute && !startAt(true, &dir, &shown, err)) return Walk::Failed;
      continue;
    }
    if (last) {
      settle(at, &dir, name, links == 0 ? path : entry, &st);
      return Walk::Found;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!makeFolders) return Walk::Missing;
      *err = errnoText(entry, ENOTDIR);
      return Walk::Failed;
    }
    int next = ::openat(dir.fd, name.c_str(), FolderFlags | O_NOFOLLOW);
    if (next < 0) {
      *err = errnoText(entry, errno);
      return Walk::Failed;
    }
    dir.reset(next);
    shown = std::move(entry);
  }
  *err = errnoText(path, ENOENT);
  return Walk::Failed;
}

}  // namespace os::posix
