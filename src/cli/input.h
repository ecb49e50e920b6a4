#pragma once
// What a command reads from standard input: piped text and passwords.
#include <cstdio>
#include <string>
#include <string_view>

#include "os/console.h"

namespace cli {

// Piped standard input, trimmed; "" at once for a terminal, the null device or a failed check.
std::string readStdin();

// readStdin's text as UTF-8 by inputAsUtf8's rule in *text; false (and *text untouched) when its
// bytes are not UTF-8 and cannot be read in the console's input code page either.
bool readStdinText(std::string* text);

// A password from standard input: the first line of a pipe or file without its line ending; on a
// terminal, one line typed after the prompt "密码：" on standard error with echo off (the terminal is
// restored on every way out, a signal included); "" for other character devices such as /dev/null.
// False when a piped line is not UTF-8 by inputAsUtf8's rule.
bool readPassword(std::string* pass);

// bytes as UTF-8 text by enc's rule: unchanged when they are UTF-8 or enc does not check them
// (POSIX); else converted by convert from enc's code page when there is one other than UTF-8 (65001)
// and they read in it. False, and bytes unchanged, otherwise.
bool inputAsUtf8(std::string* bytes, const os::InputEncoding& enc,
                 bool (*convert)(unsigned cp, std::string_view in, std::string* out));

// The lines of the stream read as readStdin does (CR before LF dropped, a line over 4 MiB ends the
// reading), each followed by "\n", trimmed; for readStdin and its tests.
std::string readLines(std::FILE* in);

}  // namespace cli
