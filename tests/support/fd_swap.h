#pragma once
// A file descriptor put over another one (standard input or output) for one scope of a test.
#include <gtest/gtest.h>
#include <unistd.h>

namespace support {

// Puts fd over target for the lifetime of the object, and then puts the original back.
class FdSwap {
 public:
  FdSwap(int fd, int target) : target_(target), saved_(dup(target)) {
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(dup2(fd, target), target);
  }
  ~FdSwap() {
    EXPECT_EQ(dup2(saved_, target_), target_);
    close(saved_);
  }
  FdSwap(const FdSwap&) = delete;
  FdSwap& operator=(const FdSwap&) = delete;

 private:
  int target_;
  int saved_;
};

}  // namespace support
