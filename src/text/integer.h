#pragma once
// Decimal integers as the client and the server both read them: one rule for a since value, a
// cursor, a port or a number in a JSON string, so that the two sides never disagree on a text.
#include <cstdint>
#include <string_view>

namespace text {

// What reading a decimal integer found.
enum class IntRead { Ok, Invalid, OutOfRange };

// A base-10 signed 64-bit integer: one optional sign (+ or -), then ASCII digits, nothing else (no
// white space, no second sign). *out is set only when the answer is Ok; OutOfRange is a valid
// integer past the int64 limits.
IntRead readInt64(std::string_view s, std::int64_t* out);

// True when readInt64 of s is Ok.
bool parseInt64(std::string_view s, std::int64_t* out);

}  // namespace text
