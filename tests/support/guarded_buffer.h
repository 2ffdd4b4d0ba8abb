// A caller's buffer with guard bytes on both sides, so that a test sees
// any write before its start or past its size.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace gpbus::test {

class GuardedBuffer {
 public:
  static constexpr std::size_t kGuard = 16;
  static constexpr char kFill = '\xEE';

  explicit GuardedBuffer(std::size_t size) : size_(size), bytes_(size + 2 * kGuard, kFill) {}

  char* data() { return bytes_.data() + kGuard; }
  std::size_t size() const { return size_; }
  // The first n bytes of the buffer itself.
  std::string Text(std::size_t n) const { return std::string(bytes_.data() + kGuard, n); }
  char At(std::size_t i) const { return bytes_[kGuard + i]; }
  // No byte outside the buffer was written.
  bool GuardsIntact() const {
    for (std::size_t i = 0; i < kGuard; ++i) {
      if (bytes_[i] != kFill || bytes_[kGuard + size_ + i] != kFill) return false;
    }
    return true;
  }
  // Nothing was written at all.
  bool Untouched() const {
    for (const char c : bytes_) {
      if (c != kFill) return false;
    }
    return true;
  }

 private:
  std::size_t size_;
  std::vector<char> bytes_;
};

}  // namespace gpbus::test
