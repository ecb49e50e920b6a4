#pragma once
// The terminal conventions every command follows: failure lines, JSON output, piped input, names.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "config/cfg.h"
#include "json/json.h"
#include "steps/steps.h"
#include "steps/texts.h"

namespace cli {

using Args = std::vector<std::string>;

// Shown when a command that needs a login finds no token.
inline constexpr const char* NotLoggedIn = steps::NotLoggedIn;

// Writes "✗ ", the formatted message and "\n" to standard error, then ends the process with status 1.
[[noreturn]] void failf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes s to standard output as it is (NUL bytes included); a failed write is remembered for
// finishOutput.
void out(std::string_view s);

// Writes v in the indented form and "\n" to standard output.
void emitJSON(const client::Value& v);

// Flushes standard output before a successful end. A closed pipe ends the process by SIGPIPE; any
// other write error, and a closed pipe with SIGPIPE ignored, writes "✗ 写不出结果：..." to standard
// error, and status 1 follows; otherwise 0.
int finishOutput();

// Writes s to standard output and flushes it at once; a write error ends the process as
// finishOutput's failure does (status 1, or SIGPIPE for a closed pipe unless SIGPIPE is ignored).
void outNow(std::string_view s);

// Waits ns nanoseconds (not at all when ns <= 0). While standard output is a pipe or a socket, the
// wait watches it too: when its reader goes away, the process ends as a write to it would, by
// SIGPIPE, or with "✗ 写不出结果：Broken pipe" and status 1 when SIGPIPE is ignored.
void waitWatchingOutput(std::int64_t ns);

// Text from the service made safe for a terminal: C0 controls other than tab and line feed, DEL,
// C1 controls and the bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to
// U+2069) become U+FFFD, and a line feed is followed by two spaces so that a continuation
// cannot pose as a line of its own. Text without controls comes back unchanged.
std::string shown(std::string_view s);

// Piped standard input, trimmed; "" at once for a terminal, the null device or a failed check.
std::string readStdin();

// A password from standard input: the first line of a pipe or file without its line ending; on a
// terminal, one line typed after the prompt "密码：" on standard error with echo off (the terminal is
// restored on every way out, a signal included); "" for other character devices such as /dev/null.
std::string readPassword();

// The lines of the stream read as readStdin does (CR before LF dropped, a line over 4 MiB ends the
// reading), each followed by "\n", trimmed; for readStdin and its tests.
std::string readLines(std::FILE* in);

// The first element whose trimmed form is not empty, trimmed; "" when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> items);

using steps::targetName;

// The arguments from index first on, joined with single spaces and trimmed.
std::string joinedText(const Args& args, std::size_t first = 0);

// " [机器人]" when isBot is the boolean true, else "".
const char* botMarker(const client::Value& isBot);

// Fails with the not-logged-in message when token is empty.
void requireLogin(const std::string& token);

// The loaded configuration; fails with the not-logged-in message when it holds no token.
config::cfg loggedInCfg();

// The service's answer to one request; fails with the error's text as shown makes it safe.
client::Value callOrFail(const config::cfg& c, std::string_view method, std::string_view path,
                         const client::Value* body = nullptr);

}  // namespace cli
