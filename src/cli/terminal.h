#pragma once
// The terminal conventions every command follows: failure lines, JSON output, piped input, names.
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "client/json.h"

namespace cli {

using Args = std::vector<std::string>;

// Shown when a command that needs a login finds no token.
inline constexpr const char* NotLoggedIn =
    "还没登录。先跑：quilbo-bot login --user 名字 --pass 密码\n  （第一次用先 register，见 quilbo-bot help）";

// Writes "✗ ", the formatted message and "\n" to standard error, then ends the process with status 1.
[[noreturn]] void failf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes v in the indented form and "\n" to standard output.
void emitJSON(const client::Value& v);

// Piped standard input, trimmed; "" at once for a terminal, the null device or a failed check.
std::string readStdin();

// The lines of the stream read as readStdin does (CR before LF dropped, a line over 4 MiB ends the
// reading), each followed by "\n", trimmed; for readStdin and its tests.
std::string readLines(std::FILE* in);

// The first element whose trimmed form is not empty, trimmed; "" when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> items);

// The name less one leading '@'.
std::string targetName(std::string_view s);

// The arguments from index first on, joined with single spaces and trimmed.
std::string joinedText(const Args& args, std::size_t first = 0);

// " [机器人]" when isBot is the boolean true, else "".
const char* botMarker(const client::Value& isBot);

// Fails with the not-logged-in message when token is empty.
void requireLogin(const std::string& token);

}  // namespace cli
