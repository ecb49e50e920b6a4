#pragma once
// Since expressions: the times inbox and watch start from, and the integers they are made of.
#include <cstdint>
#include <string_view>

#include "text/integer.h"

namespace steps {

// Unix seconds from a since expression (empty, absolute seconds, a duration ago, days ago), now given.
std::int64_t parseSince(std::string_view text, std::int64_t now);

// A base-10 signed 64-bit integer (an optional sign, then digits, nothing else); false when s is not
// one or leaves the range. The reader of the text layer, the one quilbo-server reads integers with.
using text::parseInt64;

}  // namespace steps
