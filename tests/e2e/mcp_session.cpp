/*
 * Runs the bot binary in its MCP mode as a child process joined to the test by three pipes, so a
 * test can write request lines and read answer lines with time bounds. The constructor forks and
 * execs the child, then starts a reader thread in pump that polls standard output and standard
 * error, splits output into lines and wakes waiters through one mutex and condition variable.
 * line, silentFor, err and allLines read that shared state under the mutex, while send writes to
 * the child's input directly. The destructor kills a child not yet reaped, waits for it, closes
 * input and joins the reader before closing the reading ends.
 */
#include "e2e/mcp_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "json/json.h"
#include "support/bounds.h"

namespace e2e {

McpSession::McpSession(Sandbox& sb, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, std::chrono::milliseconds bound)
    : killAt_(std::chrono::steady_clock::now() + support::scaled(bound)) {
  std::map<std::string, std::string> all = sb.env();
  // A key in env replaces the sandbox's value for that key, since map assignment overwrites it.
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> argv = {botBin(), "mcp"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs;
  for (const auto& [k, v] : all) envs.push_back(k + "=" + v);
  std::vector<char*> av, ev;
  // av and ev point into the strings of argv and envs, which stay alive until the constructor
  // returns and so across the execve in the child.
  for (std::string& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (std::string& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  int inP[2], outP[2], errP[2];
  // O_CLOEXEC keeps every pipe end from surviving execve; dup2 in the child gives descriptors 0, 1
  // and 2 without that flag, so only those three reach the client.
  if (::pipe2(inP, O_CLOEXEC) != 0 || ::pipe2(outP, O_CLOEXEC) != 0 || ::pipe2(errP, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(inP[0], 0);
    ::dup2(outP[1], 1);
    ::dup2(errP[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    // A failed chdir or execve ends the child with 127, which wait then reports as its exit
    // status.
    if (::chdir(sb.dir().c_str()) != 0) ::_exit(127);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::close(inP[0]);
  ::close(outP[1]);
  ::close(errP[1]);
  // The parent keeps the write end of input and the read ends of output and error; the child's
  // ends were closed just above, so the reader sees end of file once the child has gone.
  in_ = inP[1];
  out_ = outP[0];
  errFd_ = errP[0];
  // The descriptors are kept even when fork failed, so the destructor still closes them; no reader
  // thread is started in that case.
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  reader_ = std::thread([this] { pump(); });
}

McpSession::~McpSession() {
  // Only a child that wait has not reaped is killed, so a process number that may have been reused
  // after reaping is never signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::milliseconds(5000));
  }
  if (in_ >= 0) ::close(in_);
  // Input is closed before the join and the child is already killed, so both pipes reach end of
  // file and pump returns.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
  if (errFd_ >= 0) ::close(errFd_);
}

void McpSession::pump() {
  // A pipe leaves the poll set once its read returns zero or fails; the negative descriptor in its
  // slot makes poll skip it.
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outOpen ? out_ : -1, POLLIN, 0}, {errOpen ? errFd_ : -1, POLLIN, 0}};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(killAt_ - std::chrono::steady_clock::now());
    // Past the deadline the child is killed again on every pass until its pipes close, and left is
    // reset so the poll timeout stays positive.
    if (left.count() <= 0) {
      ::kill(pid_, SIGKILL);  // the session's bound: nothing runs on after it
      left = std::chrono::milliseconds(1000);
    }
    // In slices, so that an output closed by closeOutput is let go of soon (a poll in progress
    // holds the pipe open).
    int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    if (n < 0 && errno == EINTR) continue;
    // An interrupted poll or a timeout starts the pass again, which checks the deadline anew.
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      // One read per ready descriptor per pass; a hangup without data also sets revents and then
      // reads zero, which ends that pipe.
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      std::lock_guard<std::mutex> lock(mu_);
      if (r <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        if (i == 1) errEnded_ = true;
        cv_.notify_all();
        continue;
      }
      if (i == 1) {
        errBuf_.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      outBuf_.append(buf, static_cast<std::size_t>(r));
      // Every complete line is moved out without its line feed; a read of "a\nb" adds "a" to
      // lines_ and leaves "b" in outBuf_ for the next read.
      for (std::size_t nl = outBuf_.find('\n'); nl != std::string::npos; nl = outBuf_.find('\n')) {
        lines_.push_back(outBuf_.substr(0, nl));
        outBuf_.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
  }
  // Bytes left after both pipes end are an unterminated last line, reported as a failure and never
  // handed out as a line.
  std::lock_guard<std::mutex> lock(mu_);
  if (!outBuf_.empty()) {
    ADD_FAILURE() << "standard output ends without a line feed: " << outBuf_;
  }
  ended_ = true;
  cv_.notify_all();
}

void McpSession::send(const std::string& line) {
  std::string s = line + "\n";
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(in_, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "writing to mcp: " << std::strerror(errno);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

bool McpSession::initialize() {
  send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
       R"("capabilities":{},"clientInfo":{"name":"test","version":"0"}}})");
  return !line().empty();
}

std::string McpSession::line(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait also ends when the reader finishes, so taken_ is compared again: ended_ alone does
  // not mean a line is waiting.
  if (!cv_.wait_for(lock, support::scaled(bound), [this] { return taken_ < lines_.size() || ended_; }) ||
      taken_ >= lines_.size()) {
    ADD_FAILURE() << "no line from mcp within " << support::scaled(bound).count() << " ms";
    return "";
  }
  // taken_ advances so each line is handed out once, while lines_ keeps them all for allLines.
  return lines_[taken_++];
}

bool McpSession::silentFor(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  // True only on timeout; a reader that ends without a new line still counts as silence, since
  // ended_ is not in the predicate.
  return !cv_.wait_for(lock, support::scaled(bound), [this] { return taken_ < lines_.size(); });
}

void McpSession::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void McpSession::closeOutput() {
  // Swapped for /dev/null in one step, so that the reading thread never polls a number reused.
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup3(null, out_, O_CLOEXEC);
  ::close(null);
}

void McpSession::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int McpSession::wait(std::chrono::milliseconds bound) {
  // The status of a reaped child is kept, since waitpid cannot report the same child twice.
  if (reaped_) return status_;
  int st = support::waitBounded(pid_, bound);
  // Still running, or a failure of waitBounded, returns -1 without marking the child reaped, so a
  // later wait or the destructor can still collect it.
  if (st == support::kStillRunning || st == -1) return -1;
  reaped_ = true;
  // A death by signal is recorded as -1, the same value as still running.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return status_;
}

std::string McpSession::err() {
  std::unique_lock<std::mutex> lock(mu_);
  // Once the process has ended, the reading thread may still be behind what it wrote last.
  if (reaped_) cv_.wait_for(lock, std::chrono::milliseconds(2000), [this] { return errEnded_ || ended_; });
  return errBuf_;
}

std::vector<std::string> McpSession::allLines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void expectProtocolLines(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    json::Value v;
    std::string err;
    // A line passes only if it parses, is an object and has jsonrpc equal to "2.0".
    bool ok = json::parseJSON(l, &v, &err) && v.is_object() && json::member(v, "jsonrpc") == "2.0";
    EXPECT_TRUE(ok) << "not a protocol line on standard output: " << l;
  }
}

void expectProtocolOutput(const std::string& out) {
  if (!out.empty()) {
    EXPECT_EQ(out.back(), '\n') << "standard output ends within a line";
  }
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // Text after the last line feed is not collected, since the check above already reports it.
  for (std::size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', pos)) {
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  expectProtocolLines(lines);
}

}  // namespace e2e
