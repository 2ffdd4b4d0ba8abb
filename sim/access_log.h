// The accesses a model met and does not handle, as readable lines: each
// distinct line once, in the order first met, so that a test can assert the
// list empty and a report can show what a bench run did not model.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace gpbus::sim {

class AccessLog {
 public:
  static constexpr std::size_t kLimit = 100;  // distinct lines kept

  void Record(const std::string& line) {
    if (lines_.size() >= kLimit || std::find(lines_.begin(), lines_.end(), line) != lines_.end()) return;
    lines_.push_back(line);
  }
  const std::vector<std::string>& lines() const { return lines_; }
  bool empty() const { return lines_.empty(); }

 private:
  std::vector<std::string> lines_;
};

}  // namespace gpbus::sim
