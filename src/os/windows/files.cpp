// Files on Windows. What POSIX does with modes is done with access lists (os/windows/access.h): a
// save creates its file and folders with a protected list of the user alone (with SYSTEM and the
// Administrators), and a file is believed when its list lets no one else write it. A chain of links
// at the path is followed to its end, whose file is replaced. Paths too long for the old limit of
// MAX_PATH go to the system in their \\?\ form.
#include "os/files.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <thread>

#include "os/env.h"
#include "os/windows/access.h"
#include "os/windows/wide.h"

namespace os {

namespace {

// Leftover temporary files of an interrupted save older than this are removed by the next save.
constexpr std::int64_t LeftoverAgeSeconds = 60;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// A moved file that a scanner or an editor holds open is tried again for this long.
constexpr auto MoveRetryFor = std::chrono::seconds(1);
constexpr auto MoveRetryPause = std::chrono::milliseconds(50);

std::string failure(const std::string& path, DWORD code) { return path + ": " + errorText(code); }

// The wide form of path for the file functions: made absolute and given the \\?\ prefix when it is
// too long for MAX_PATH (CreateDirectoryW's limit is 12 less), which the system then takes as it is.
std::wstring longPath(const std::string& path) {
  std::wstring w = widen(path);
  if (w.size() < MAX_PATH - 12 || w.rfind(L"\\\\?\\", 0) == 0) return w;
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return w;
  full.resize(n);
  if (full.rfind(L"\\\\", 0) == 0 && full.size() > 2 && full[2] != L'.' && full[2] != L'?')
    return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// path without the \\?\ prefix that GetFinalPathNameByHandleW gives (longPath puts it back).
std::string withoutLongPrefix(std::string path) {
  if (path.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + path.substr(8);
  if (path.rfind("\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

// Closes a handle on every way out.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

std::string parentOf(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isFolder(const std::string& path) {
  DWORD a = GetFileAttributesW(longPath(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates dir and its missing parents; a drive ("C:") or a share ("\\server\share") is never made.
bool makeFolders(const std::string& dir, std::string* err) {
  std::size_t pos = 0;
  if (dir.size() >= 2 && isSeparator(dir[0]) && isSeparator(dir[1])) {
    pos = dir.find_first_of("/\\", 2);
    pos = pos == std::string::npos ? dir.size() : dir.find_first_of("/\\", pos + 1);
    if (pos == std::string::npos) return true;
  }
  while (pos <= dir.size()) {
    std::size_t next = dir.find_first_of("/\\", pos);
    if (next == std::string::npos) next = dir.size();
    std::string prefix = dir.substr(0, next);
    pos = next + 1;
    std::string last = baseName(prefix);
    if (prefix.empty() || last.empty() || last == "." || last == ".." ||
        (prefix.size() == 2 && prefix[1] == ':')) {
      continue;
    }
    OwnerOnly security(true);
    if (CreateDirectoryW(longPath(prefix).c_str(), security.attributes()) != 0) continue;
    DWORD e = GetLastError();
    if (isFolder(prefix)) continue;
    *err = failure(prefix, e == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : e);
    return false;
  }
  return true;
}

bool writeAll(HANDLE h, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
    if (WriteFile(h, data.data() + done, want, &n, nullptr) == 0) return false;
    done += n;
  }
  return true;
}

std::string randomSuffix() {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s(6, 'X');
  for (char& c : s) c = letters[rd() % (sizeof letters - 1)];
  return s;
}

// Moves tmp over target; 0 or the error. A scanner or an editor that holds target open without
// sharing it fails the move for a moment, so that is tried again for about a second.
DWORD moveOver(const std::string& tmp, const std::string& target) {
  const auto until = std::chrono::steady_clock::now() + MoveRetryFor;
  for (;;) {
    // rename() refuses an existing target here; MoveFileExW replaces it in one step.
    if (MoveFileExW(longPath(tmp).c_str(), longPath(target).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
      return 0;
    }
    DWORD e = GetLastError();
    if ((e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED) ||
        std::chrono::steady_clock::now() >= until) {
      return e;
    }
    std::this_thread::sleep_for(MoveRetryPause);
  }
}

// Writes data to a fresh file next to target, flushes it and moves it over target; on any failure
// the temporary file is removed and target is left as it was.
bool replaceFile(const std::string& target, const std::string& data, std::string* err) {
  std::string dir = parentOf(target);
  std::string sep = isSeparator(dir.back()) ? "" : "\\";
  Handle f;
  std::string tmp;
  // The moved file keeps this list, so an existing file gets it too, as its mode 0600 on POSIX.
  OwnerOnly security(false);
  for (int attempt = 0; attempt < 16 && f.h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = dir + sep + "." + baseName(target) + ".tmp-" + randomSuffix();
    f.h = CreateFileW(longPath(tmp).c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f.h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (f.h == INVALID_HANDLE_VALUE) {
    *err = failure(target, GetLastError());
    return false;
  }
  DWORD e = 0;
  if (!writeAll(f.h, data)) e = GetLastError();
  if (e == 0 && FlushFileBuffers(f.h) == 0) e = GetLastError();
  if (CloseHandle(f.h) == 0 && e == 0) e = GetLastError();
  f.h = INVALID_HANDLE_VALUE;
  if (e == 0) e = moveOver(tmp, target);
  if (e != 0) {
    DeleteFileW(longPath(tmp).c_str());
    *err = failure(target, e);
    return false;
  }
  return true;
}

std::int64_t unixSeconds(const FILETIME& t) {
  ULARGE_INTEGER u;
  u.LowPart = t.dwLowDateTime;
  u.HighPart = t.dwHighDateTime;
  return static_cast<std::int64_t>(u.QuadPart / 10000000) - 11644473600LL;
}

// Removes the temporary files that interrupted saves of name left in dir, once older than a minute.
void removeLeftovers(const std::string& dir, const std::string& name) {
  std::string sep = isSeparator(dir.back()) ? "" : "\\";
  const std::string prefix = "." + name + ".tmp-";
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(longPath(dir + sep + prefix + "*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return;
  FILETIME nowFt;
  GetSystemTimeAsFileTime(&nowFt);
  std::int64_t cutoff = unixSeconds(nowFt) - LeftoverAgeSeconds;
  do {
    std::string entry = narrow(found.cFileName);
    if (entry.size() != prefix.size() + 6 || entry.compare(0, prefix.size(), prefix) != 0) continue;
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    if (unixSeconds(found.ftLastWriteTime) >= cutoff) continue;
    DeleteFileW(longPath(dir + sep + entry).c_str());
  } while (FindNextFileW(h, &found) != 0);
  FindClose(h);
}

// Whether ERROR_PATH_NOT_FOUND for path means that a folder on the way is not there (or is a file):
// a missing file then, as ENOENT and ENOTDIR are on POSIX. When its own folder is there, the name
// itself could not be reached, which is a failure to show.
bool folderMissing(const std::string& path) {
  std::string p = parentOf(path);
  for (int depth = 0; depth < 512; ++depth) {
    DWORD a = GetFileAttributesW(longPath(p).c_str());
    if (a != INVALID_FILE_ATTRIBUTES) return (a & FILE_ATTRIBUTE_DIRECTORY) == 0 || depth > 0;
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return false;
    std::string up = parentOf(p);
    if (up == p) return false;
    p = up;
  }
  return false;
}

// Opens the regular file at path for reading (following links): Read with f open, or why not.
FileRead openRegular(const std::string& path, Handle* f, std::string* err) {
  DWORD attrs = GetFileAttributesW(longPath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || (e == ERROR_PATH_NOT_FOUND && folderMissing(path)))
      return FileRead::Missing;
    *err = failure(path, e);
    return FileRead::Failed;
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *err = path + ": not a regular file";
    return FileRead::Failed;
  }
  f->h = CreateFileW(longPath(path).c_str(), GENERIC_READ | READ_CONTROL,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f->h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return FileRead::Missing;  // a link whose end is not there
    *err = failure(path, e);
    return FileRead::Failed;
  }
  // A device (NUL, CON, a pipe's name) is never read.
  if (GetFileType(f->h) != FILE_TYPE_DISK) {
    *err = path + ": not a regular file";
    return FileRead::Failed;
  }
  return FileRead::Read;
}

// Reads the open file to its end.
bool readAll(HANDLE f, std::string* out, DWORD* e) {
  std::string data;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (ReadFile(f, buf, sizeof buf, &n, nullptr) == 0) {
      *e = GetLastError();
      return false;
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  *out = std::move(data);
  return true;
}

// The file a save replaces: path, or the end of the chain of links at it, so that the links stay
// and the end gets the new content. A link whose end is not there is refused.
bool resolveLinks(const std::string& path, std::string* target, std::string* err) {
  DWORD attrs = GetFileAttributesW(longPath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    *target = path;
    return true;
  }
  Handle f;
  f.h = CreateFileW(longPath(path).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) {
    *err = failure(path, GetLastError());
    return false;
  }
  std::wstring final(MAX_PATH, L'\0');
  for (int tries = 0; tries < 2; ++tries) {
    DWORD n = GetFinalPathNameByHandleW(f.h, final.data(), static_cast<DWORD>(final.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      *err = failure(path, GetLastError());
      return false;
    }
    if (n < final.size()) {
      final.resize(n);
      *target = withoutLongPrefix(narrow(final));
      return true;
    }
    final.assign(n, L'\0');  // n counts the terminating null when the buffer was too small
  }
  *err = failure(path, ERROR_BUFFER_OVERFLOW);
  return false;
}

// Whether something other than a file, or a link to one, is at path: a folder, a device such as
// NUL or CON, a pipe, a junction or another reparse point. Opened for its attributes only, and
// without following a reparse point, so that the entry itself is what is judged.
bool holdsNoFile(const std::string& path) {
  // A device name is one wherever it stands (CON, C:\x\NUL); some devices cannot even be opened for
  // their attributes, so the system's own reading of the name decides.
  std::wstring wide = widen(path);
  std::wstring full(MAX_PATH, L'\0');
  DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n > 0 && n < full.size() && full.compare(0, 4, L"\\\\.\\") == 0) return true;
  Handle f;
  f.h = CreateFileW(longPath(path).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return false;
  if (GetFileType(f.h) != FILE_TYPE_DISK) return true;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileInformationByHandleEx(f.h, FileAttributeTagInfo, &tag, sizeof tag) == 0) return false;
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && tag.ReparseTag != IO_REPARSE_TAG_SYMLINK;
}

}  // namespace

FileRead readOwnFile(const std::string& path, std::string* out, std::string* err) {
  err->clear();
  Handle f;
  FileRead got = openRegular(path, &f, err);
  if (got != FileRead::Read) return got;
  // The access list of what was opened, so a swap after the first look changes nothing.
  if (!believable(f.h)) {
    *err = path;
    return FileRead::Untrusted;
  }
  DWORD e = 0;
  if (!readAll(f.h, out, &e)) {
    *err = failure(path, e);
    return FileRead::Failed;
  }
  return FileRead::Read;
}

bool holdsExactly(const std::string& path, const std::string& data) {
  std::string err, content;
  Handle f;
  DWORD e = 0;
  return openRegular(path, &f, &err) == FileRead::Read && ownerOnly(f.h) && readAll(f.h, &content, &e) &&
         content == data;
}

Save replaceAtomically(const std::string& path, const std::string& data, std::string* err,
                       bool (*ours)(const std::string& existing)) {
  std::string target;
  if (!resolveLinks(path, &target, err)) return Save::Failed;
  if (holdsNoFile(target)) {
    *err = path;
    return Save::NotRegular;
  }
  if (refusesReplacing(target, ours, err)) return Save::NotOurs;
  std::string dir = parentOf(target);
  if (!makeFolders(dir, err)) return Save::Failed;
  if (!replaceFile(target, data, err)) return Save::Failed;
  removeLeftovers(dir, baseName(target));
  return Save::Done;
}

std::string userConfigFolder() {
  std::string appData = env("AppData");
  return appData.empty() ? std::string(1, '.') : appData;
}

std::string joinPath(const std::string& folder, const std::string& name1, const std::string& name2) {
  std::filesystem::path p = std::filesystem::path(widen(folder)) / widen(name1) / widen(name2);
  return narrow(p.lexically_normal().wstring());
}

FileStamp stampOf(const std::string& path) {
  Handle f;
  f.h = CreateFileW(longPath(path).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (f.h == INVALID_HANDLE_VALUE || GetFileInformationByHandle(f.h, &info) == 0 ||
      GetFileInformationByHandleEx(f.h, FileBasicInfo, &basic, sizeof basic) == 0) {
    return FileStamp{};
  }
  // ChangeTime moves with any change of the file, its access list and attributes too, as st_ctime.
  return FileStamp{true, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
                   static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow),
                   basic.LastWriteTime.QuadPart * 100, basic.ChangeTime.QuadPart * 100};
}

}  // namespace os
