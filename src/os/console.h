#pragma once
// The standard streams and the command line: arguments as UTF-8, standard input's kind, a line
// typed with echo off, and the wait of watch that notices a reader of standard output going away.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// Readies the standard streams before anything is written: bytes pass unchanged to pipes and files
// (no line feed becomes CR LF), and a console shows UTF-8. Standard error is unbuffered. Windows:
// the console's input and output code pages are put back as they were at every end (a return from
// main, std::exit, endAtOnce, Ctrl-C or a closed console that ends the process).
void setUpStreams();

// The two standard streams the program writes.
enum class StdStream { Out, Err };

// Writes s to standard output or standard error; false when the write failed, errno telling why
// (a pipe whose reader has gone: EPIPE on both families).
// To a pipe or a file (and everywhere on POSIX) the bytes go through stdout or stderr as they are.
// To a Windows console they go at once as text through the console's wide API, so that any script
// shows whatever the code page; a UTF-8 sequence cut between two writes waits for its end.
bool writeStd(StdStream to, std::string_view s);

// Flushes standard output: 0, or the errno of the failure (a closed pipe: EPIPE, as for writeStd).
int flushOut();

// Flushes stdout and stderr, and shows what a console still waits for (the start of a sequence cut
// short, as U+FFFD). The end of the process does this itself, except an end by std::_Exit.
void flushStd();

// The program's arguments as UTF-8, the program's name first (Windows: from the wide command line).
std::vector<std::string> arguments(int argc, char** argv);

// Whether standard input is a terminal (a console).
bool stdinIsTerminal();

// Whether standard input is a character device (a terminal, the null device); true when the check
// itself fails, so that nothing waits on input that was never meant to be read.
bool stdinIsCharDevice();

// How the bytes of standard input are read when they are not UTF-8.
struct InputEncoding {
  bool checked = false;   // false (POSIX): taken as they are
  unsigned codePage = 0;  // the code page they are converted from; 0: none, so they are refused
};

// Standard input's encoding. Windows checks the bytes, and names the console's input code page
// when a console is attached and standard input is a pipe (such as cmd's echo); a file's bytes have
// no code page known.
InputEncoding stdinEncoding();

// bytes read as text of code page cp, in UTF-8; false when they are not valid text of cp (always
// false on POSIX, which converts nothing).
bool fromCodePage(unsigned cp, std::string_view bytes, std::string* utf8);

// One line of standard input read byte by byte, so that nothing after it is taken from the stream:
// at most max bytes, without its line feed and a carriage return before it.
std::string readInputLine(std::size_t max);

// Writes prompt to standard error and reads one line typed on the terminal with echo off; the
// terminal is restored on every way out, a stop signal included. A line break follows on standard
// error, since the typed one was not shown.
std::string readTypedLine(const char* prompt, std::size_t max);

// Whether a write into a pipe without a reader ends this process by a signal (POSIX, SIGPIPE not
// ignored); otherwise such a write fails with EPIPE.
bool brokenPipeEndsProcess();

// Ends the process as a write into a closed pipe would, by SIGPIPE; returns where that cannot be.
void endAsBrokenPipe();

// Ends the process as the stop sig would, writing nothing more: POSIX raises it with its default
// action (a shell then shows the status 128+sig); Windows, which has no such end, exits with
// 128+sig.
[[noreturn]] void endBySignal(int sig);

// Ends the process with status at once, whatever other threads do: the streams are flushed and the
// console restored first (Windows: what it still holds shown, its code pages put back).
[[noreturn]] void endAtOnce(int status);

// Waits ns nanoseconds (not at all when ns <= 0). True when the wait ran out; false as soon as
// standard output is a pipe or a socket whose reader has gone away (POSIX: POLLERR or POLLHUP at
// once; Windows: the pipe's state, asked every 100 ms without writing into it; a socket there is
// found gone by the next line written).
bool waitWatchingStdout(std::int64_t ns);

}  // namespace os
