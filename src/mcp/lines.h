#pragma once
// The stdio framing: input split into lines, each at most a bound, without holding a longer one
// whole; output written in whole lines.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "json/json.h"

namespace mcp {

// The longest line taken, its line feed not counted.
inline constexpr std::size_t MaxLine = std::size_t{4} * 1024 * 1024;

// Splits bytes into lines at "\n" (a "\r" before it dropped). A line longer than the bound is
// dropped as it arrives and reported once, when its end is seen; a last line without "\n" counts
// when finish is called.
class LineSplitter {
 public:
  using OnLine = std::function<void(std::string_view line)>;
  using OnOverlong = std::function<void()>;
  LineSplitter(OnLine onLine, OnOverlong onOverlong, std::size_t bound = MaxLine)
      : onLine_(std::move(onLine)), onOverlong_(std::move(onOverlong)), bound_(bound) {}

  // Takes the next bytes of the input.
  void feed(std::string_view bytes);
  // The input ended: hands on what is left.
  void finish();

 private:
  void take(std::string_view part);
  OnLine onLine_;
  OnOverlong onOverlong_;
  std::size_t bound_;
  std::string line_;
  bool dropping_ = false;
};

// Standard output: whole lines, one writer at a time, each flushed.
class Output {
 public:
  // Writes v compactly as one line, unless an earlier write failed; a failure wakes the reader.
  void line(const json::Value& v);
  // The errno of the failed write, or 0.
  int error();
  // Taken for good when the output's reader is seen gone.
  void gone();
  // Held while the process ends with a call still running, so that no line is cut.
  std::mutex& mutex() { return mu_; }

 private:
  std::mutex mu_;
  int error_ = 0;
};

}  // namespace mcp
