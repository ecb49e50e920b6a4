#pragma once
// UTF-8 and UTF-16 (the wide Windows API) turned into each other, and Windows's error codes as the
// short English texts the POSIX side gets from strerror.
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace os {

// The UTF-16 form of UTF-8 text (invalid bytes become U+FFFD).
std::wstring widen(std::string_view utf8);

// UTF-8 that arrives in pieces turned into UTF-16 piece by piece: a sequence cut between two pieces
// waits for the rest of it; each invalid byte becomes U+FFFD, as the text layer decodes it.
class Widener {
 public:
  // The UTF-16 form of what was held and piece; the start of a sequence cut short at its end is
  // held for the next piece.
  std::wstring take(std::string_view piece);

  // The UTF-16 form of what is held (a sequence cut short: U+FFFD), and nothing held after it.
  std::wstring rest();

 private:
  std::string held_;
};

// The UTF-8 form of UTF-16 text (a lone surrogate becomes U+FFFD).
std::string narrow(std::wstring_view wide);

// The English text of a Windows error code, in strerror's words where there is one.
std::string errorText(DWORD code);

// A command line split into UTF-8 arguments as the C runtime splits it: the program's name up to
// the first blank (or between its quotes); then blanks separate, quotes group, "" inside quotes is
// one quote, and backslashes are literal except 2n (plus a quote: n, and the quote groups) or 2n+1
// (plus a quote: n and a literal quote).
std::vector<std::string> splitCommandLine(std::wstring_view line);

}  // namespace os
