// A simulated bench served in-process in place of the port driver, on the
// virtual clock: every device request costs a little simulated time, and
// the library's tick count and the bench run on the same clock.
//
// In the test programs the bench's end is a check: every register
// behaviour or request the bench met and does not model, and every access
// to a port where no register answers, is a test failure unless the test
// expects it. The bring-up probes of the layout's boards (BringUpProbes)
// are expected from the start; a test names any other it makes on purpose.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "board/bench.h"
#include "platform/platform.h"
#include "types.h"

namespace gpbus::test {

class InProcessBench {
 public:
  // Windows' tick count moves in steps of 15.625 ms; with GPB_COARSE_CLOCK=1
  // in the environment every bench runs its library on such a tick count.
  static constexpr u32 kCoarseTickUs = 15625;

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
  // A line of the bench's unmapped (or unhandled) list this test makes on
  // purpose; at the bench's end any line not expected fails the test.
  void ExpectUnmapped(const std::string& line) { expected_unmapped_.push_back(line); }
  void ExpectUnhandled(const std::string& line) { expected_unhandled_.push_back(line); }
  // The lines of either list that no test expectation names.
  std::vector<std::string> Unexpected() const;
  // Each request's answer takes this much bench time on top of its cost,
  // as a slow driver's would; one that would come after the request's bound
  // does not come (the request is left unanswered once the bound has passed).
  std::atomic<u64> answer_delay_us{0};
  // Port-driver requests served so far.
  u64 Requests() const { return requests_.load(std::memory_order_relaxed); }

  // Called before each request under the bench's lock, with the number of
  // requests before it and the request's code; false refuses the request
  // (it fails unanswered, as a port driver that rejects it). Tests change
  // the bench from here in the middle of an operation.
  std::function<bool(u64 served, u32 code)> before_request;
  // Called before each request (after before_request), with its input: true
  // leaves the request unanswered, as a driver that stalls or restarts
  // leaves it; the bench does not see it.
  std::function<bool(u64 served, u32 code, const void* in, u32 in_size)> unanswered;

 private:
  static bool Handle(void* self, u32 code, const void* in, u32 in_size, void* out, u32 out_size,
                     u32* returned);

  platform::VirtualClock clock_;
  sim::ManualClock sim_clock_;
  std::mutex mutex_;
  sim::Bench bench_;
  u32 request_cost_us_;
  std::atomic<u64> requests_{0};
  std::vector<std::string> expected_unmapped_;
  std::vector<std::string> expected_unhandled_;
};

// A bench of one board of kind at 0x2B8 (an extended board's FIFO depth
// words deep), with the instruments given.
sim::BenchLayout OneBoardBench(const std::string& kind, u16 depth, std::vector<sim::InstrumentLayout> instruments = {});

// What the library's bring-up touches where nothing answers on the boards
// of layout, as the bench's unmapped list shows it: on a board without the
// FIFO chip its page-in command, on a FIFO board at power-up the probe's
// odd offsets, and on every board without the extension block the block's
// line status (base + 0x2006, never scaled).
std::vector<std::string> BringUpProbes(const sim::BenchLayout& layout);

// A trace taken on the real clock: each "IFC <n> us" line becomes "IFC",
// and *shortest_us gets the shortest pulse (0 when there is none).
std::string WithoutIfcLength(const std::string& trace, u64* shortest_us);

}  // namespace gpbus::test
