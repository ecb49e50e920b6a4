// Files on Windows. What POSIX checks with modes is the folder's access list here: the per-user
// AppData folder is the user's own by inheritance, so neither the 0700 folder nor the 0600 file has
// a counterpart to set, and "writable by group or others" is not looked for in access lists. The
// owner is checked: a file is believed when the user, the administrators or the system owns it.
// A symbolic link at the path is replaced, not followed (MoveFileExW moves onto the link itself),
// so the sticky-folder link rule has nothing to refuse.
#include "os/files.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>

#include "os/env.h"
#include "os/windows/wide.h"

namespace os {

namespace {

// Leftover temporary files of an interrupted save older than this are removed by the next save.
constexpr std::int64_t LeftoverAgeSeconds = 60;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::string failure(const std::string& path, DWORD code) { return path + ": " + errorText(code); }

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
  DWORD a = GetFileAttributesW(widen(path).c_str());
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
    if (CreateDirectoryW(widen(prefix).c_str(), nullptr) != 0) continue;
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

// Writes data to a fresh file next to target, flushes it and moves it over target; on any failure
// the temporary file is removed and target is left as it was.
bool replaceFile(const std::string& target, const std::string& data, std::string* err) {
  std::string dir = parentOf(target);
  std::string sep = isSeparator(dir.back()) ? "" : "\\";
  Handle f;
  std::string tmp;
  for (int attempt = 0; attempt < 16 && f.h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = dir + sep + "." + baseName(target) + ".tmp-" + randomSuffix();
    f.h = CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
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
  // rename() refuses an existing target here; MoveFileExW replaces it in one step.
  if (e == 0 && MoveFileExW(widen(tmp).c_str(), widen(target).c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    e = GetLastError();
  }
  if (e != 0) {
    DeleteFileW(widen(tmp).c_str());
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

std::int64_t nanoseconds(const FILETIME& t) {
  ULARGE_INTEGER u;
  u.LowPart = t.dwLowDateTime;
  u.HighPart = t.dwHighDateTime;
  return static_cast<std::int64_t>(u.QuadPart) * 100;
}

// Removes the temporary files that interrupted saves of name left in dir, once older than a minute.
void removeLeftovers(const std::string& dir, const std::string& name) {
  std::string sep = isSeparator(dir.back()) ? "" : "\\";
  const std::string prefix = "." + name + ".tmp-";
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(widen(dir + sep + prefix + "*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return;
  FILETIME nowFt;
  GetSystemTimeAsFileTime(&nowFt);
  std::int64_t cutoff = unixSeconds(nowFt) - LeftoverAgeSeconds;
  do {
    std::string entry = narrow(found.cFileName);
    if (entry.size() != prefix.size() + 6 || entry.compare(0, prefix.size(), prefix) != 0) continue;
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    if (unixSeconds(found.ftLastWriteTime) >= cutoff) continue;
    DeleteFileW(widen(dir + sep + entry).c_str());
  } while (FindNextFileW(h, &found) != 0);
  FindClose(h);
}

// Whether the open file belongs to this user, the administrators or the system; true when the
// system keeps no owners (a FAT volume).
bool ownedByUsOrSystem(HANDLE f) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc =
      GetSecurityInfo(f, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return rc == ERROR_NOT_SUPPORTED || rc == ERROR_INVALID_FUNCTION;
  bool trusted = owner == nullptr || IsWellKnownSid(owner, WinBuiltinAdministratorsSid) != 0 ||
                 IsWellKnownSid(owner, WinLocalSystemSid) != 0;
  HANDLE token = nullptr;
  if (!trusted && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != 0) {
    alignas(TOKEN_USER) char buf[256];
    DWORD n = 0;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &n) != 0) {
      trusted = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buf)->User.Sid) != 0;
    }
    CloseHandle(token);
  }
  LocalFree(sd);
  return trusted;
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
  f.h =
      CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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
  DWORD attrs = GetFileAttributesW(widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return FileRead::Missing;
    *err = failure(path, e);
    return FileRead::Failed;
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *err = path + ": not a regular file";
    return FileRead::Failed;
  }
  Handle f;
  f.h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) {
    *err = failure(path, GetLastError());
    return FileRead::Failed;
  }
  // A device (NUL, CON, a pipe's name) is never read.
  if (GetFileType(f.h) != FILE_TYPE_DISK) {
    *err = path + ": not a regular file";
    return FileRead::Failed;
  }
  // The owner of what was opened, so a swap after the first look changes nothing.
  if (!ownedByUsOrSystem(f.h)) {
    *err = path;
    return FileRead::Untrusted;
  }
  std::string data;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (ReadFile(f.h, buf, sizeof buf, &n, nullptr) == 0) {
      *err = failure(path, GetLastError());
      return FileRead::Failed;
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  *out = std::move(data);
  return FileRead::Read;
}

bool holdsExactly(const std::string& path, const std::string& data) {
  std::string content, err;
  return readOwnFile(path, &content, &err) == FileRead::Read && content == data;
}

Save replaceAtomically(const std::string& path, const std::string& data, std::string* err,
                       bool (*ours)(const std::string& existing)) {
  if (holdsNoFile(path)) {
    *err = path;
    return Save::NotRegular;
  }
  if (refusesReplacing(path, ours, err)) return Save::NotOurs;
  std::string dir = parentOf(path);
  if (!makeFolders(dir, err)) return Save::Failed;
  if (!replaceFile(path, data, err)) return Save::Failed;
  removeLeftovers(dir, baseName(path));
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
  f.h = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  if (f.h == INVALID_HANDLE_VALUE || GetFileInformationByHandle(f.h, &info) == 0) return FileStamp{};
  return FileStamp{true, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
                   static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow),
                   nanoseconds(info.ftLastWriteTime), nanoseconds(info.ftCreationTime)};
}

}  // namespace os
