#pragma once
// Since expressions: the times inbox and watch start from.
#include <cstdint>
#include <string_view>

namespace steps {

// Unix seconds from a since expression (empty, absolute seconds, a duration ago, days ago), now given;
// anything else reads as the last 24 hours.
std::int64_t parseSince(std::string_view text, std::int64_t now);

// The same, but false for text that is none of those forms (empty included).
bool readSince(std::string_view text, std::int64_t now, std::int64_t* out);

}  // namespace steps
