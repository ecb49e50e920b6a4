#pragma once
// How the option parser's messages show a value: which code points stand as themselves, and %q.
#include <string>
#include <string_view>

namespace text {

// True for letters, marks, numbers, punctuation, symbols and the ASCII space; false for other
// spaces, controls, format characters, surrogates, private use and unassigned code points.
bool isPrintable(char32_t cp);

// s in double quotes with backslash escapes, as the parser's messages write %q.
std::string quote(std::string_view s);

}  // namespace text
