/*
 * Converts text between UTF-8 and UTF-16 for the wide Windows API, turns Windows error codes into
 * strerror-style English, and splits a wide command line into UTF-8 arguments. widen and narrow
 * make two Win32 calls: the first sizes the result and the second fills it. Widener keeps
 * undecoded bytes in held_ between calls. A caller feeds pieces to take in order and calls rest
 * once at the end to flush whatever sequence was left cut short. splitCommandLine builds each
 * argument in UTF-16 and narrows it when done.
 */
#include "os/windows/wide.h"

#include "text/utf8.h"

namespace os {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  // With a null buffer and size 0, the call returns the number of UTF-16 units needed; the second
  // call below fills exactly that many.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // A zero or negative count means the conversion failed, and that reads as an empty string.
  if (n <= 0) return std::wstring();
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

namespace {

// The UTF-16 form of UTF-8 by the text layer's decoder: one U+FFFD for each invalid byte. (Wine's
// MultiByteToWideChar drops the byte after a sequence cut short: "\xE4z" gives U+FFFD alone.)
std::wstring widenEachByte(std::string_view utf8) {
  std::wstring w;
  w.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = text::decodeNext(utf8, &i);
    // Code points above the BMP become a surrogate pair, e.g. U+1F600: 0xF600 >> 10 = 0x3D gives
    // 0xD83D, 0xF600 & 0x3FF = 0x200 gives 0xDE00.
    if (cp < 0x10000) {
      w.push_back(static_cast<wchar_t>(cp));
    } else {
      w.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
      w.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  return w;
}

}  // namespace

std::wstring Widener::take(std::string_view piece) {
  std::string joined;
  std::string_view all = piece;
  // A copy is made only when bytes are held, so the common case widens piece without joining.
  if (!held_.empty()) {
    joined = held_;
    joined.append(piece);
    all = joined;
  }
  // Only the bytes before an unfinished sequence are widened, e.g. "a\xE4" widens "a" and holds
  // "\xE4" until the next piece completes or invalidates it.
  std::size_t whole = all.size() - text::unfinishedTail(all);
  std::wstring w = widenEachByte(all.substr(0, whole));
  held_.assign(all.substr(whole));
  return w;
}

std::wstring Widener::rest() {
  // Held bytes are a cut sequence that can no longer be completed, so the decoder turns them into
  // U+FFFD here.
  std::wstring w = widenEachByte(held_);
  held_.clear();
  return w;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return std::string();
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Several Windows codes share one POSIX-style text; an unlisted code keeps its number, e.g.
// "Windows error 87".
std::string errorText(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "Permission denied";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "No space left on device";
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return "File exists";
    case ERROR_DIRECTORY:
      return "Not a directory";
    case ERROR_WRITE_PROTECT:
      return "Read-only file system";
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return "File name too long";
    case ERROR_INVALID_NAME:
      return "Invalid argument";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "Cannot allocate memory";
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return "Broken pipe";
    default:
      return "Windows error " + std::to_string(code);
  }
}

std::vector<std::string> splitCommandLine(std::wstring_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  std::wstring arg;
  // The program name follows simpler rules than the arguments: a leading quote runs to the next
  // quote with no backslash handling, and any non-blank characters after it are appended, e.g.
  // "\"a b\"c d" gives "a bc".
  if (i < line.size() && line[i] == L'"') {
    std::size_t close = line.find(L'"', 1);
    arg = line.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1);
    i = close == std::wstring_view::npos ? line.size() : close + 1;
  }
  while (i < line.size() && line[i] != L' ' && line[i] != L'\t') arg += line[i++];
  // The name is always pushed, so even an empty line yields one empty argument.
  args.push_back(narrow(arg));
  for (;;) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    // Trailing blanks end the loop here, so they never add an empty argument.
    if (i >= line.size()) break;
    arg.clear();
    bool quoted = false;
    while (i < line.size()) {
      wchar_t c = line[i];
      if (!quoted && (c == L' ' || c == L'\t')) break;
      if (c == L'\\') {
        // The whole run of backslashes is counted first. Three before a quote give one backslash
        // and a literal quote. Two before a quote give one backslash, and the quote is left for
        // the next pass to toggle grouping.
        std::size_t n = 0;
        while (i < line.size() && line[i] == L'\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == L'"') {
          arg.append(n / 2, L'\\');
          if (n % 2 == 1) {
            arg += L'"';
            ++i;
          }
        } else {
          arg.append(n, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        // Inside quotes, "" becomes one quote and grouping stays on. A lone quote only toggles
        // grouping, so "" outside quotes yields an empty argument.
        if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          arg += L'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(narrow(arg));
  }
  return args;
}

}  // namespace os
