#pragma once
// JSON values: the reader, the compact and indented writers, and the lenient readers str and num.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace json {

// A JSON value in memory; objects keep their members sorted by key bytes, numbers are doubles.
using Value = nlohmann::json;

// Parses exactly one JSON value (white space around it allowed) into *out; numbers become doubles,
// a repeated key keeps its last value, invalid UTF-8 and lone surrogates become U+FFFD.
// False and *err when the text is not one valid value or nests deeper than 512 levels.
bool parseJSON(std::string_view text, Value* out, std::string* err);

// The value in the compact form: no white space anywhere.
std::string writeCompact(const Value& v);

// The value in the indented form: two spaces per level, ": " after keys, {} and [] when empty.
std::string writeIndented(const Value& v);

// Append the value in the compact or indented form to *out; a buffer reused across calls keeps
// its capacity, so a warmed one costs no allocation.
void appendCompact(const Value& v, std::string* out);
void appendIndented(const Value& v, std::string* out);

// Writes the value in the indented form and a line feed to f, in chunks of about 64 KiB, never
// holding the whole text; false when a write fails (f's error flag then tells why). Text still in
// f's buffer fails only when f is flushed, which the caller checks.
bool writeIndentedLine(std::FILE* f, const Value& v);

// Writes every chunk of a text; false when it could not.
using ChunkWriter = std::function<bool(std::string_view chunk)>;

// The same through write, called with each chunk in turn (a UTF-8 sequence may straddle two).
bool writeIndentedLine(const ChunkWriter& write, const Value& v);

// The shortest decimal form of d that reads back as d, with an exponent only outside [1e-6, 1e21).
std::string formatNumber(double d);

// The member key of an object, or a null value when v is not an object or has no such member.
const Value& member(const Value& v, std::string_view key);

// Text of a value: "" for null, strings as they are, "true"/"false", integral numbers in decimal,
// other numbers in the shortest form without an exponent, objects and arrays in the compact form.
std::string str(const Value& v);

// A 64-bit integer from a value: numbers truncated toward zero (clamped to the int64 range),
// base-10 strings parsed (clamped when out of range, 0 when unreadable), anything else 0.
std::int64_t num(const Value& v);

// True only for the boolean true.
bool isTrue(const Value& v);

// True only for an array.
bool isList(const Value& v);

}  // namespace json
