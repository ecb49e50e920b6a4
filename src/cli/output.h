#pragma once
// What a command writes: results on standard output, its failure line on standard error, and the
// end of a successful run.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

namespace cli {

// Writes "✗ ", the formatted message and "\n" to standard error, then ends the process with status 1.
[[noreturn]] void failf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes the formatted text to standard error as it is.
void errf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes s to standard output as it is (NUL bytes included); a failed write is remembered for
// finishOutput.
void out(std::string_view s);

// Writes v in the indented form and "\n" to standard output.
void emitJSON(const json::Value& v);

// Flushes standard output before a successful end. A closed pipe ends the process by SIGPIPE; any
// other write error, and a closed pipe with SIGPIPE ignored, writes "✗ 写不出结果：..." to standard
// error, and status 1 follows; otherwise 0.
int finishOutput();

// Ends the run for the write error e on standard output as finishOutput does: by SIGPIPE for a
// closed pipe (EPIPE) unless SIGPIPE is ignored, else "✗ 写不出结果：..." and status 1.
[[noreturn]] void failOutput(int e);

// Writes s to standard output and flushes it at once; a write error ends the process as
// finishOutput's failure does (status 1, or SIGPIPE for a closed pipe unless SIGPIPE is ignored).
void outNow(std::string_view s);

// Waits ns nanoseconds (not at all when ns <= 0). While standard output is a pipe or a socket, the
// wait watches it too: when its reader goes away, the process ends as a write to it would, by
// SIGPIPE, or with "✗ 写不出结果：Broken pipe" and status 1 when SIGPIPE is ignored.
void waitWatchingOutput(std::int64_t ns);

// A flag set once standard output's reader has gone away, watched from the first call on by a
// thread of its own for the rest of the run: a request held open on the server takes it as its
// cancel flag, so that a reader gone meanwhile ends the wait within about 100 ms.
const std::atomic<bool>* outputGoneFlag();

// Ends the process as waitWatchingOutput does when the flag of outputGoneFlag is set.
void endIfOutputGone();

// Text from the service made safe for a terminal: C0 controls other than tab and line feed, DEL,
// C1 controls and the bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to
// U+2069) become U+FFFD, and a line feed is followed by two spaces so that a continuation
// cannot pose as a line of its own. Text without controls comes back unchanged.
std::string shown(std::string_view s);

}  // namespace cli
