#pragma once
// Local time.
#include <cstdint>
#include <ctime>

namespace os {

// The broken-down local time of a Unix second; false when the calendar cannot hold it.
bool localTime(std::int64_t seconds, std::tm* out);

}  // namespace os
