#pragma once
// The duration notation (300ms, 1.5h, 2h45m), read and written.
#include <cstdint>
#include <string>
#include <string_view>

namespace steps {

// Reads a duration into *ns (nanoseconds); false for anything that is not the notation,
// including a bare number other than 0 and a value beyond the int64 range.
bool parseDuration(std::string_view s, std::int64_t* ns);

// Writes a duration: 0s, 1.5µs, 500ms, 5s, 1m30s, 1h0m0s, -5s.
std::string formatDuration(std::int64_t ns);

}  // namespace steps
