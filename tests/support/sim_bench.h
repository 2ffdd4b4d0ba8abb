// A simulated bench served in-process in place of the port driver, on the
// virtual clock: every device request costs a little simulated time, and
// the library's tick count and the bench run on the same clock.
//
// In the test programs the bench's end is a check: every register
// behaviour or request the bench met and does not model is a test failure
// (ports where no register answers are not: the probes make those).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "board/bench.h"
#include "platform/platform.h"
#include "types.h"

namespace gpbus::test {

class InProcessBench {
 public:
  explicit InProcessBench(const sim::BenchLayout& layout = sim::DefaultBench(), u32 request_cost_us = 2);
  ~InProcessBench();
  InProcessBench(const InProcessBench&) = delete;
  InProcessBench& operator=(const InProcessBench&) = delete;

  sim::Bench& bench() { return bench_; }
  sim::Bus& bus() { return bench_.bus(); }
  platform::VirtualClock& clock() { return clock_; }
  u64 NowUs() const { return clock_.now_us.load(); }
  std::string Trace() { return bench_.bus().TraceText(); }
  // The trace of the cable board's chip is on; empty for a board not on the bench.
  std::string Trace(int board) {
    const sim::Bus* cable = bench_.bus(board);
    return cable != nullptr ? cable->TraceText() : std::string();
  }
  std::vector<std::string> Unhandled() const { return bench_.unhandled(); }
  // Port-driver requests served so far.
  u64 Requests() const { return requests_.load(std::memory_order_relaxed); }

 private:
  static bool Handle(void* self, u32 code, const void* in, u32 in_size, void* out, u32 out_size,
                     u32* returned);

  platform::VirtualClock clock_;
  sim::ManualClock sim_clock_;
  std::mutex mutex_;
  sim::Bench bench_;
  u32 request_cost_us_;
  std::atomic<u64> requests_{0};
};

// A trace taken on the real clock: each "IFC <n> us" line becomes "IFC",
// and *shortest_us gets the shortest pulse (0 when there is none).
std::string WithoutIfcLength(const std::string& trace, u64* shortest_us);

}  // namespace gpbus::test
