/*
 * Frames the stdio protocol: LineSplitter gathers fed bytes into one pending line, hands each
 * complete line to onLine_ and reports an oversized one through onOverlong_ without keeping it,
 * while Output writes each value as one flushed line under its mutex and, after the first failed
 * write, writes nothing more.
 */
#include "mcp/lines.h"

#include <cerrno>
#include <cstdio>

#include "os/console.h"
#include "os/input.h"

namespace mcp {

namespace {

// Writes the whole text to standard output and flushes it; 0, or the errno of the failure.
int writeOutput(const std::string& s) {
  // errno is cleared first so a stale value is not taken for this write's failure; when neither
  // call set it, EIO keeps the result nonzero.
  errno = 0;
  if (os::writeStd(os::StdStream::Out, s) && std::fflush(stdout) == 0) return 0;
  return errno != 0 ? errno : EIO;
}

}  // namespace

void Output::line(const json::Value& v) {
  std::string s = json::writeCompact(v);
  s.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  if (error_ != 0) return;
  error_ = writeOutput(s);
  // Once error_ is set, every later call returns at the check above without writing.
  if (error_ != 0) os::wakeInput();
}

int Output::error() {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

void Output::gone() {
  std::lock_guard<std::mutex> lock(mu_);
  if (error_ == 0) error_ = EPIPE;
}

void LineSplitter::take(std::string_view part) {
  if (dropping_) return;
  // With bound 10, 8 bytes held and a 4-byte part, 12 exceeds 11, so the line is given up and its
  // memory released; parts are ignored until its "\n".
  if (line_.size() + part.size() > bound_ + 1) {  // one more for a "\r" that may end the line
    dropping_ = true;
    line_.clear();
    line_.shrink_to_fit();
    return;
  }
  line_.append(part);
}

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      take(bytes);
      return;
    }
    take(bytes.substr(0, nl));
    bytes.remove_prefix(nl + 1);
    // The "\r" is removed before the bound check, so a line of exactly bound bytes ending in
    // "\r\n" is still taken.
    if (!dropping_ && !line_.empty() && line_.back() == '\r') line_.pop_back();
    if (dropping_ || line_.size() > bound_) {
      dropping_ = false;
      line_.clear();
      onOverlong_();
    } else {
      std::string line;
      line.swap(line_);
      onLine_(line);
    }
  }
}

void LineSplitter::finish() {
  if (dropping_ || line_.size() > bound_) {
    dropping_ = false;
    line_.clear();
    onOverlong_();
    return;
  }
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  // Unlike feed, which hands on empty lines between two "\n", an empty last line is not handed on.
  if (line_.empty()) return;
  std::string line;
  line.swap(line_);
  onLine_(line);
}

}  // namespace mcp
