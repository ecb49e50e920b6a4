#pragma once
// What a pipe tells about its other end, and the errno a failed write into one stands for.
#include <windows.h>

namespace os {

// What is known of the reader at the other end of a pipe.
enum class PipeReader {
  There,    // the pipe is connected
  Gone,     // the other end was closed
  Unknown,  // not a pipe the system can be asked about (a socket, a pipe Wine keeps for a Unix one)
};

// Asks the pipe system about h's other end without writing into it: a write of no bytes would end
// the reader's next ReadFile with 0 bytes, which the C runtime, Python and Go take for the end.
PipeReader pipeReader(HANDLE h);

// Whether the error of a failed WriteFile says that the pipe's reader has gone (the C runtime
// turns ERROR_NO_DATA into EINVAL).
bool isBrokenPipe(DWORD code);

}  // namespace os
