#pragma once
// The one factor that every time bound of the test harness is multiplied by.
#include <chrono>

namespace support {

// The build's factor (QUILBO_TEST_TIME_FACTOR in CMake: 1 for release, more under the sanitizers)
// times the environment's QUILBO_TEST_TIME_FACTOR (a whole number from 1 to 100; anything else counts as 1).
int timeFactor();

// The bound, multiplied by timeFactor().
std::chrono::milliseconds scaled(std::chrono::milliseconds bound);

}  // namespace support
