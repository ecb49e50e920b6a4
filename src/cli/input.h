#pragma once
// What a command reads from standard input: piped text and passwords.
#include <cstdio>
#include <string>

namespace cli {

// Piped standard input, trimmed; "" at once for a terminal, the null device or a failed check.
std::string readStdin();

// A password from standard input: the first line of a pipe or file without its line ending; on a
// terminal, one line typed after the prompt "密码：" on standard error with echo off (the terminal is
// restored on every way out, a signal included); "" for other character devices such as /dev/null.
std::string readPassword();

// The lines of the stream read as readStdin does (CR before LF dropped, a line over 4 MiB ends the
// reading), each followed by "\n", trimmed; for readStdin and its tests.
std::string readLines(std::FILE* in);

}  // namespace cli
