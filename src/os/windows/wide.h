#pragma once
// UTF-8 and UTF-16 (the wide Windows API) turned into each other, and Windows's error codes as the
// short English texts the POSIX side gets from strerror.
#include <windows.h>

#include <string>
#include <string_view>

namespace os {

// The UTF-16 form of UTF-8 text (invalid bytes become U+FFFD).
std::wstring widen(std::string_view utf8);

// The UTF-8 form of UTF-16 text (a lone surrogate becomes U+FFFD).
std::string narrow(std::wstring_view wide);

// The English text of a Windows error code, in strerror's words where there is one.
std::string errorText(DWORD code);

}  // namespace os
