#pragma once
// Standard input of the agent mode, read in pieces until its end, a stop request (SIGTERM and
// SIGINT; Ctrl-C, Ctrl-Break and closing the console on Windows), a wake from another thread, or
// the reader of standard output going away.
#include <cstddef>
#include <string>

namespace os {

// Starts listening for the stop requests and makes writes into a closed pipe fail with EPIPE
// instead of ending the process. False and *err when that cannot be set up.
bool openInput(std::string* err);

enum class InputEvent { Data, End, Woken, OutputGone };

// Waits for the next bytes of standard input: Data with *n bytes in buf, End at its end or on a read
// error, Woken after a stop request or wakeInput (or a failed wait), OutputGone once standard
// output's reader has gone (POSIX: POLLERR on a pipe, POLLHUP on a socket; Windows: the pipe's
// state, asked twice a second without writing into it).
InputEvent readInput(char* buf, std::size_t cap, std::size_t* n);

// Makes readInput return Woken; safe from any thread.
void wakeInput();

}  // namespace os
