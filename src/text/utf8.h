#pragma once
// UTF-8 decoding and encoding, Unicode white space, code-point counting and padding.
#include <cstddef>
#include <string>
#include <string_view>

namespace text {

inline constexpr char32_t Replacement = 0xFFFD;

// Decodes the code point at s[*i] and advances *i past it; an invalid or truncated sequence,
// an overlong form or a surrogate yields U+FFFD and advances by one byte.
char32_t decodeNext(std::string_view s, std::size_t* i);

// How many bytes at the end of s (0 to 3) begin a sequence cut short: the start of a well-formed
// sequence that the bytes coming next could complete. Bytes no continuation can make well-formed
// are not counted (they decode as U+FFFD).
std::size_t unfinishedTail(std::string_view s);

// Whether s is well-formed UTF-8: no invalid or truncated sequence, overlong form or surrogate.
bool validUtf8(std::string_view s);

// Appends cp as UTF-8; a surrogate or a value above U+10FFFF is written as U+FFFD.
void appendUtf8(std::string* out, char32_t cp);

// True for the Unicode white space characters (tab, LF, VT, FF, CR, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000); not U+200B or U+FEFF.
bool isSpace(char32_t cp);

// The text without leading and trailing Unicode white space; invalid bytes are kept as they are.
std::string trim(std::string_view s);

// Number of code points (each invalid byte counts as one).
std::size_t codePoints(std::string_view s);

// s followed by spaces up to width code points; a longer s is returned whole.
std::string padRight(std::string_view s, std::size_t width);

// The first n code points of s (the bytes of s as they are, cut at a code-point boundary).
std::string firstCodePoints(std::string_view s, std::size_t n);

}  // namespace text
