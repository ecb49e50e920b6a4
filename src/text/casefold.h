#pragma once
// Unicode simple case folding (statuses C and S of CaseFolding.txt).
#include <string_view>

namespace text {

// The simple case folding of cp, or cp itself when it has none.
char32_t foldCase(char32_t cp);

// True when a and b have the same number of code points and each pair folds to the same code point.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace text
