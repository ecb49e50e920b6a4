#pragma once
// Since expressions: the times inbox and watch start from.
#include <cstdint>
#include <string_view>

namespace steps {

// Unix seconds from a since expression (empty, absolute seconds, a duration ago, days ago), now given.
std::int64_t parseSince(std::string_view text, std::int64_t now);

}  // namespace steps
