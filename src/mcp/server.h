#pragma once
// The agent mode: an MCP server on standard input and output.
#include "mcp/calls.h"

namespace mcp {

// Serves until standard input ends or SIGTERM/SIGINT arrives; the exit status (0). Only protocol
// lines go to standard output; tool calls run one at a time on a worker thread, while this thread
// keeps reading, so that ping and cancellation are answered during a call.
int serve(const Options& options);

}  // namespace mcp
