#pragma once
// Which code points a quoted value shows as themselves; quote itself is declared in options.h.
namespace cli {

// True for letters, marks, numbers, punctuation, symbols and the ASCII space; false for other
// spaces, controls, format characters, surrogates, private use and unassigned code points.
bool isPrintable(char32_t cp);

}  // namespace cli
