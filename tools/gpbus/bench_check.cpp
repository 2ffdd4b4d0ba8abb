// The bench file read before the simulated bench starts, so that its
// errors reach the user as one line with the file, the line and the problem.
#include "board/bench_file.h"
#include "tool.h"

namespace gpbus::tool {

bool CheckBenchFile(const std::string& path, std::string* error) {
  gpbus::sim::BenchLayout layout;
  return gpbus::sim::LoadBenchFile(path, &layout, error);
}

}  // namespace gpbus::tool
