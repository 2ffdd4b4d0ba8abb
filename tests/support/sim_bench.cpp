#include "support/sim_bench.h"

#include <regex>

#if defined(GPB_BENCH_CHECKS_MODELLED)
#include <gtest/gtest.h>
#endif

namespace gpbus::test {

InProcessBench::InProcessBench(const sim::BenchLayout& layout, u32 request_cost_us)
    : sim_clock_(&clock_.now_us), bench_(layout, &sim_clock_), request_cost_us_(request_cost_us) {
  platform::InstallVirtualClock(&clock_);
  platform::InstallDeviceHandler(&InProcessBench::Handle, this);
}

InProcessBench::~InProcessBench() {
  platform::InstallDeviceHandler(nullptr, nullptr);
  platform::InstallVirtualClock(nullptr);
#if defined(GPB_BENCH_CHECKS_MODELLED)
  for (const std::string& line : bench_.unhandled()) ADD_FAILURE() << "the bench does not model: " << line;
#endif
}

bool InProcessBench::Handle(void* self, u32 code, const void* in, u32 in_size, void* out,
                            u32 out_size, u32* returned) {
  auto* b = static_cast<InProcessBench*>(self);
  std::lock_guard<std::mutex> guard(b->mutex_);
  b->clock_.Advance(b->request_cost_us_);
  b->requests_.fetch_add(1, std::memory_order_relaxed);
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
