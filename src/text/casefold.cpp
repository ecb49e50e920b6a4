/*
 * Applies simple case folding by binary search in a generated table of code-point pairs. equalFold
 * decodes both UTF-8 strings step by step and compares each pair, first directly and then folded.
 */
#include "text/casefold.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "text/utf8.h"

namespace text {

namespace {

struct Fold {
  char32_t from;
  char32_t to;
};

// Sorted by from, as CaseFolding.txt lists its lines in code point order.
static constexpr Fold folds[] = {
#include "casefold_table.inc"
};

}  // namespace

char32_t foldCase(char32_t cp) {
  const Fold* end = std::end(folds);
  // lower_bound relies on the table being sorted by from.
  const Fold* it =
      std::lower_bound(std::begin(folds), end, cp, [](const Fold& f, char32_t c) { return f.from < c; });
  if (it != end && it->from == cp) return it->to;
  return cp;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x = decodeNext(a, &i);
    char32_t y = decodeNext(b, &j);
    if (x != y && foldCase(x) != foldCase(y)) return false;
  }
  // Both strings must run out together, so "ab" against "a" is false.
  return i == a.size() && j == b.size();
}

}  // namespace text
