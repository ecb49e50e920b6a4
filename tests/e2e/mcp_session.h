#pragma once
// A running `quilbo-bot mcp` for the tests: lines written to its standard input one at a time, and
// its standard output read line by line with a time bound, as an agent host talks to it.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

class McpSession {
 public:
  // Starts the client with "mcp" and args, the sandbox's environment plus env; it is killed when
  // the session ends or after the bound, whichever comes first.
  McpSession(Sandbox& sb, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {},
             std::chrono::milliseconds bound = std::chrono::milliseconds(30000));
  ~McpSession();
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  // Writes the line and a line feed.
  void send(const std::string& line);
  // Opens the 2025-11-25 session as a host does (initialize, id 0) and takes its answer; false and
  // a test failure when none comes.
  bool initialize();
  // The next line of standard output without its line feed; "" and a test failure when none
  // comes within the bound.
  std::string line(std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
  // True when no line comes within the bound.
  bool silentFor(std::chrono::milliseconds bound);
  // Closes standard input.
  void closeInput();
  // Closes the reading end of standard output, as a host that has gone away.
  void closeOutput();
  // Sends a signal to the process.
  void signal(int sig);
  // Waits up to bound for the process to end; its exit status, or -1 (signal, still running).
  int wait(std::chrono::milliseconds bound);
  // Everything written to standard error so far; after wait, all of it.
  std::string err();
  // Every line written to standard output so far, those already taken included.
  std::vector<std::string> allLines();

 private:
  void pump();
  int pid_ = -1;
  int in_ = -1, out_ = -1, errFd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string outBuf_, errBuf_;
  std::vector<std::string> lines_;
  std::size_t taken_ = 0;
  bool ended_ = false, errEnded_ = false;
  std::chrono::steady_clock::time_point killAt_;
  std::thread reader_;
  int status_ = -1;
  bool reaped_ = false;
};

// Fails the test for every line of out that is not one JSON-RPC 2.0 message object.
void expectProtocolLines(const std::vector<std::string>& lines);
// The same for a whole standard output, which must end with a line feed when not empty.
void expectProtocolOutput(const std::string& out);

}  // namespace e2e
