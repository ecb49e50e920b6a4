#pragma once
// The agent mode: an MCP server on standard input and output.
#include "mcp/options.h"

namespace mcp {

// Serves until standard input ends, SIGTERM/SIGINT arrives or standard output's reader goes away;
// the exit status (0, or 1 when a started call was given up at the end), and *outputError the errno of a
// failed or hung-up standard output (EPIPE when its reader went away), else 0. Only protocol lines go to
// standard output. Up to four tool calls run at once, each on a thread and request handle of its own, and
// pending waits share one poll loop of their own, while this thread keeps reading, so that ping, cancellation
// and other calls are answered whatever waits are pending.
int serve(const Options& options, int* outputError);

}  // namespace mcp
