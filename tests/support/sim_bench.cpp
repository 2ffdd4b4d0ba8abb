#include "support/sim_bench.h"

namespace gpbus::test {

InProcessBench::InProcessBench(const sim::BenchLayout& layout, u32 request_cost_us)
    : sim_clock_(&clock_.now_us), bench_(layout, &sim_clock_), request_cost_us_(request_cost_us) {
  platform::InstallVirtualClock(&clock_);
  platform::InstallDeviceHandler(&InProcessBench::Handle, this);
}

InProcessBench::~InProcessBench() {
  platform::InstallDeviceHandler(nullptr, nullptr);
  platform::InstallVirtualClock(nullptr);
}

bool InProcessBench::Handle(void* self, u32 code, const void* in, u32 in_size, void* out,
                            u32 out_size, u32* returned) {
  auto* b = static_cast<InProcessBench*>(self);
  std::lock_guard<std::mutex> guard(b->mutex_);
  b->clock_.Advance(b->request_cost_us_);
  return b->bench_.Request(code, in, in_size, out, out_size, returned);
}

}  // namespace gpbus::test
