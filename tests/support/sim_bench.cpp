#include "support/sim_bench.h"

#include <algorithm>
#include <cstdlib>
#include <regex>

#if defined(GPB_BENCH_CHECKS_MODELLED)
#include <gtest/gtest.h>
#endif

namespace gpbus::test {

sim::BenchLayout OneBoardBench(const std::string& kind, u16 depth, std::vector<sim::InstrumentLayout> instruments) {
  sim::BenchLayout layout;
  sim::BoardLayout board;
  board.kind = kind;
  board.base = 0x2B8;
  board.depth = depth;
  layout.boards.push_back(board);
  layout.instruments = std::move(instruments);
  return layout;
}

std::vector<std::string> BringUpProbes(const sim::BenchLayout& layout) {
  std::vector<std::string> lines;
  for (const sim::BoardLayout& b : layout.boards) {
    const std::string board = "board " + std::to_string(b.index) + ": ";
    auto port = [&](const char* way, u16 offset) {
      lines.push_back(std::string(way) + " " + sim::HexText(static_cast<u16>(b.base + offset), 4));
    };
    if (b.kind == "fifo") {
      port("out", 0x05);  // auxiliary mode and serial poll mode: odd offsets at power-up
      port("out", 0x03);
      port("in", 0x03);
    } else {
      lines.push_back(board + "aux 0x53 (a command of the FIFO chip variant: ignored)");
    }
    if (b.kind != "extended") port("in", 0x2006);
  }
  return lines;
}

InProcessBench::InProcessBench(const sim::BenchLayout& layout, u32 request_cost_us)
    : sim_clock_(&clock_.now_us),
      bench_(layout, &sim_clock_),
      request_cost_us_(request_cost_us),
      expected_unmapped_(BringUpProbes(layout)) {
  // The second run of every bench test: the tick count in Windows' coarse steps.
  const char* coarse = std::getenv("GPB_COARSE_CLOCK");
  if (coarse != nullptr && coarse[0] == '1') clock_.tick_step_us = kCoarseTickUs;
  platform::InstallVirtualClock(&clock_);
  platform::InstallDeviceHandler(&InProcessBench::Handle, this);
}

InProcessBench::~InProcessBench() {
  platform::InstallDeviceHandler(nullptr, nullptr);
  platform::InstallVirtualClock(nullptr);
#if defined(GPB_BENCH_CHECKS_MODELLED)
  for (const std::string& line : Unexpected()) ADD_FAILURE() << "the bench recorded: " << line;
#endif
}

std::vector<std::string> InProcessBench::Unexpected() const {
  auto expected = [](const std::vector<std::string>& named, const std::string& line) {
    return std::find(named.begin(), named.end(), line) != named.end();
  };
  std::vector<std::string> lines;
  for (const std::string& line : bench_.unhandled()) {
    if (!expected(expected_unhandled_, line)) lines.push_back("not modelled: " + line);
  }
  for (const std::string& line : bench_.unmapped()) {
    if (!expected(expected_unmapped_, line)) lines.push_back("no register answered: " + line);
  }
  return lines;
}

bool InProcessBench::Handle(void* self, u32 code, const void* in, u32 in_size, void* out,
                            u32 out_size, u32* returned) {
  auto* b = static_cast<InProcessBench*>(self);
  std::lock_guard<std::mutex> guard(b->mutex_);
  b->clock_.Advance(b->request_cost_us_);
  const u64 served = b->requests_.fetch_add(1, std::memory_order_relaxed);
  if (b->before_request && !b->before_request(served, code)) return false;
  if (b->unanswered && b->unanswered(served, code, in, in_size)) {
    *returned = platform::kNoAnswer;
    return false;
  }
  const u64 delay = b->answer_delay_us.load(std::memory_order_relaxed);
  if (delay != 0) {
    const u32 bound_ms = platform::HandlerRequestBoundMs();
    if (bound_ms != platform::kNoDeviceBound && delay > u64{bound_ms} * 1000) {
      b->clock_.Advance(u64{bound_ms} * 1000);
      *returned = platform::kNoAnswer;
      return false;
    }
    b->clock_.Advance(delay);
  }
  return b->bench_.Request(code, in, in_size, out, out_size, returned);
}

std::string WithoutIfcLength(const std::string& trace, u64* shortest_us) {
  static const std::regex kIfc("^IFC ([0-9]+) us$", std::regex::multiline);
  *shortest_us = 0;
  for (auto it = std::sregex_iterator(trace.begin(), trace.end(), kIfc); it != std::sregex_iterator(); ++it) {
    const u64 held = std::stoull((*it)[1].str());
    if (*shortest_us == 0 || held < *shortest_us) *shortest_us = held;
  }
  return std::regex_replace(trace, kIfc, "IFC");
}

}  // namespace gpbus::test
