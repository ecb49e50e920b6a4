#pragma once
// The stdio framing: input split into lines, each at most a bound, without holding a longer one whole.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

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

}  // namespace mcp
